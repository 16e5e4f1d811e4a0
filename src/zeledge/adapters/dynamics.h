// Microsoft Dynamics 365 Finance and Operations' vocabulary. DataAreaId, the
// legal entity, stands in the company-code role.
#pragma once

#include "zeledge/adapters/base.h"

namespace zeledge {
namespace adapters {

inline const FieldMap DYNAMICS_365_FO = {
    .system_id = "MS-DYNAMICS-365-FO",
    .company_code = {"DataAreaId", "LegalEntityId", "dataAreaId"},
    .document_no = {"PurchId", "SalesId", "InvoiceId", "PackingSlipId", "VoucherId", "AgreementId"},
    .fiscal_year = {"FiscalYear", "FiscalCalendarYear"},
    .doc_date = {"DocumentDate", "InvoiceDate", "AccountingDate", "TransDate", "DeliveryDate"},
    .amount = {"InvoiceAmount", "LineAmount", "AmountCur", "TotalAmount"},
    .currency = {"CurrencyCode", "TransactionCurrencyCode"},
    .doc_type = {"DocumentType", "PurchaseType", "ZELEDGE_DOCTYPE"},
    .lines = {"Lines", "InvoiceLines", "PurchaseLines", "items"},
    .line_sku = {"ItemId", "ProductNumber", "sku"},
    .line_quantity = {"Qty", "PurchQty", "ReceivedQty", "quantity"},
    .line_unit = {"UnitId", "UnitOfMeasure", "unit"},
    .line_unit_price = {"UnitPrice", "PurchPrice", "unit_price"},
    .doc_kinds =
        {
            {"PurchaseAgreement", "CONTRACT"},
            {"PurchaseOrder", "PURCHASE_ORDER"},
            {"OrderConfirmation", "ORDER_CONFIRMATION"},
            {"PackingSlip", "DELIVERY_NOTE"},
            {"ProductReceipt", "GOODS_RECEIPT"},
            {"VendorInvoice", "INVOICE"},
            {"CustomerInvoice", "INVOICE"},
            {"VendorPayment", "PAYMENT"},
            {"CreditNote", "CREDIT_MEMO"},
        },
    .default_amount_basis = "GROSS",
};

namespace dynamics {

// An ErpAdapter over DYNAMICS_365_FO.
ErpAdapter adapter();

}  // namespace dynamics
}  // namespace adapters
}  // namespace zeledge
