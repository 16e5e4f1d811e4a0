// SAP S/4HANA's vocabulary, and the bridge from SAP's telemetry attributes
// (erp.* on an OpenTelemetry record) to an SAP-shaped native document. Both
// ways in only read what SAP posted.
#pragma once

#include "zeledge/adapters/base.h"

namespace zeledge {
namespace adapters {

inline const FieldMap SAP_S4HANA = {
    .system_id = "SAP-S4HANA",
    .company_code = {"BUKRS", "CompanyCode"},
    .document_no = {"EBELN", "VBELN", "BELNR", "MBLNR", "PurchaseOrder", "BillingDocument", "AccountingDocument"},
    .fiscal_year = {"GJAHR", "FiscalYear"},
    .doc_date = {"BLDAT", "DocumentDate", "BUDAT", "PostingDate"},
    .amount = {"WRBTR", "NETWR", "RMWWR", "AmountInTransactionCurrency"},
    .currency = {"WAERS", "WAERK", "TransactionCurrency"},
    .doc_type = {"BSART", "BLART", "FKART", "ZELEDGE_DOCTYPE"},
    .lines = {"items", "to_Item", "LineItems"},
    .line_sku = {"MATNR", "Material", "sku"},
    .line_quantity = {"MENGE", "Quantity", "quantity"},
    .line_unit = {"MEINS", "BaseUnit", "unit"},
    .line_unit_price = {"NETPR", "NetPriceAmount", "unit_price"},
    .doc_kinds =
        {
            {"MK", "CONTRACT"},
            {"SLA", "CONTRACT"},
            {"CT", "CONTRACT"},
            {"NB", "PURCHASE_ORDER"},
            {"EC", "PURCHASE_ORDER"},
            {"PO", "PURCHASE_ORDER"},
            {"AB", "ORDER_CONFIRMATION"},
            {"OC", "ORDER_CONFIRMATION"},
            {"LF", "DELIVERY_NOTE"},
            {"DN", "DELIVERY_NOTE"},
            {"WE", "GOODS_RECEIPT"},
            {"GR", "GOODS_RECEIPT"},
            {"RE", "INVOICE"},
            {"F2", "INVOICE"},
            {"IN", "INVOICE"},
            {"KZ", "PAYMENT"},
            {"ZP", "PAYMENT"},
            {"PY", "PAYMENT"},
            {"G2", "CREDIT_MEMO"},
            {"CM", "CREDIT_MEMO"},
        },
    .default_amount_basis = "GROSS",
};

namespace sap {

// An ErpAdapter over SAP_S4HANA.
ErpAdapter adapter();

// A native SAP document from telemetry attributes, for the SAP adapter to
// read. Incomplete attribute sets are refused ("REFUSED_BAD_FIELD"): a
// partly filled record would look comparable without being so.
Json from_otlp_attributes(const Json& attributes);

}  // namespace sap
}  // namespace adapters
}  // namespace zeledge
