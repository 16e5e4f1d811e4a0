// Oracle's vocabulary. One table serves both E-Business Suite (ORG_ID) and
// Fusion (BusinessUnitId): their names overlap and neither uses the other's
// name for a different fact.
#pragma once

#include "zeledge/adapters/base.h"

namespace zeledge {
namespace adapters {

inline const FieldMap ORACLE_FUSION = {
    .system_id = "ORACLE-FUSION",
    .company_code = {"ORG_ID", "BusinessUnitId", "BUSINESS_UNIT", "OrganizationCode"},
    .document_no = {"SEGMENT1", "PO_NUMBER", "PoNumber", "INVOICE_NUM", "InvoiceNumber", "RECEIPT_NUM", "ReceiptNumber",
                    "SHIPMENT_NUM", "CHECK_NUMBER"},
    .fiscal_year = {"FISCAL_YEAR", "PeriodYear"},
    .doc_date = {"TRANSACTION_DATE", "INVOICE_DATE", "GL_DATE", "CreationDate", "TransactionDate"},
    .amount = {"INVOICE_AMOUNT", "PO_AMOUNT", "AMOUNT", "TransactionAmount"},
    .currency = {"INVOICE_CURRENCY_CODE", "CURRENCY_CODE", "CurrencyCode"},
    .doc_type = {"DOCUMENT_TYPE_CODE", "TYPE_LOOKUP_CODE", "ZELEDGE_DOCTYPE"},
    .lines = {"LINES", "Lines", "items"},
    .line_sku = {"ITEM_NUMBER", "ItemNumber", "sku"},
    .line_quantity = {"QUANTITY", "QUANTITY_RECEIVED", "Quantity", "quantity"},
    .line_unit = {"UOM_CODE", "UnitOfMeasure", "unit"},
    .line_unit_price = {"UNIT_PRICE", "UnitPrice", "unit_price"},
    .doc_kinds =
        {
            {"BLANKET", "CONTRACT"},
            {"AGREEMENT", "CONTRACT"},
            {"STANDARD", "PURCHASE_ORDER"},
            {"PO_STANDARD", "PURCHASE_ORDER"},
            {"ACKNOWLEDGMENT", "ORDER_CONFIRMATION"},
            {"SHIPMENT", "DELIVERY_NOTE"},
            {"ASN", "DELIVERY_NOTE"},
            {"RECEIVE", "GOODS_RECEIPT"},
            {"RECEIPT", "GOODS_RECEIPT"},
            {"INVOICE", "INVOICE"},
            {"STANDARD_INVOICE", "INVOICE"},
            {"PAYMENT", "PAYMENT"},
            {"CREDIT", "CREDIT_MEMO"},
            {"CREDIT_MEMO", "CREDIT_MEMO"},
        },
    .default_amount_basis = "GROSS",
};

namespace oracle {

// An ErpAdapter over ORACLE_FUSION.
ErpAdapter adapter();

}  // namespace oracle
}  // namespace adapters
}  // namespace zeledge
