/*
 * Holds one constant table that lists, for each fact about a document, the native field names that
 * can carry it, and turns native document type codes into kind names such as PURCHASE_ORDER. The
 * accessor returns that single table by reference, and the adapter factory at the end wraps it in
 * an ErpAdapter.
 */
#include "zeledge/adapters/oracle.h"

namespace zeledge::adapters {

const FieldMap& oracle_fusion_table() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together. The designated initialisers must stay in the order in which FieldMap declares its
  // members, or the code does not compile. Several codes may share a kind: BLANKET and AGREEMENT
  // both give CONTRACT.
  static const FieldMap table = {
      .system_id = "ORACLE-FUSION",
      .company_code = {"ORG_ID", "BusinessUnitId", "BUSINESS_UNIT", "OrganizationCode"},
      .document_no = {"SEGMENT1", "PO_NUMBER", "PoNumber", "INVOICE_NUM", "InvoiceNumber", "RECEIPT_NUM",
                      "ReceiptNumber", "SHIPMENT_NUM", "CHECK_NUMBER"},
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
  return table;
}

}  // namespace zeledge::adapters

namespace zeledge::adapters::oracle {

ErpAdapter adapter() {
  return ErpAdapter(oracle_fusion_table());
}

}  // namespace zeledge::adapters::oracle
