/*
 * Holds the field names and document type codes of Dynamics 365 as one constant table and builds
 * an ErpAdapter over it. All reading of documents happens in ErpAdapter.
 */
#include "zeledge/adapters/dynamics.h"

namespace zeledge::adapters {

const FieldMap& dynamics_365_fo_table() {
  // A local static is initialised once, even when several threads make the first call together.
  // Within each list the order is the priority: a document with both DocumentDate and InvoiceDate
  // is dated by DocumentDate.
  static const FieldMap table = {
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
  return table;
}

}  // namespace zeledge::adapters

namespace zeledge::adapters::dynamics {

ErpAdapter adapter() {
  // The constructor takes the table by value, so each adapter owns a copy and does not depend on
  // the shared one.
  return ErpAdapter(dynamics_365_fo_table());
}

}  // namespace zeledge::adapters::dynamics
