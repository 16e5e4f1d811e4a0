// Fuzzes one MCP request line against a small read-only book view: the loop
// never throws for anything a peer sends, and every answer is one line of
// JSON.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "zeledge/book.h"
#include "zeledge/grammar.h"
#include "zeledge/json.h"
#include "zeledge/mcp/book_view.h"
#include "zeledge/mcp/rpc.h"

namespace {

const std::string ALPHA = "urn:zeledge:member:alpha";
const std::string BETA = "urn:zeledge:member:beta";

zeledge::mcp::BookOnlyView& view() {
  static std::unique_ptr<zeledge::mcp::BookOnlyView> v = [] {
    auto book = std::make_unique<zeledge::Book>(ALPHA);
    for (int i = 0; i < 3; ++i) {
      zeledge::Json r = zeledge::Json::object();
      std::string no = "INV-" + std::to_string(i);
      r["record_schema"] = "VIZAVAVO_RECORD_V1";
      r["member_id"] = ALPHA;
      r["role"] = "SELLER";
      r["counterparty_id"] = BETA;
      r["relation_ref"] = zeledge::grammar::relation_ref("C-1", ALPHA, BETA);
      r["doc_kind"] = "INVOICE";
      r["own_doc_ref"] = {{"system", "SAP"}, {"company_code", "1000"}, {"document_no", no}, {"fiscal_year", "2026"}};
      r["originator_doc_no"] = no;
      r["doc_date"] = "2026-07-01";
      r["amount"] = "100.00";
      r["currency"] = "EUR";
      r["amount_basis"] = "GROSS";
      book->append(r);
    }
    return std::make_unique<zeledge::mcp::BookOnlyView>(std::move(book));
  }();
  return *v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const zeledge::mcp::Handler handler = zeledge::mcp::make_handler(view());
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> answer = zeledge::mcp::handle_line(line, handler);
  if (answer) {
    if (answer->find('\n') != std::string::npos) {
      std::abort();
    }
    (void)zeledge::parse_json(*answer);  // throws, and so fails, when it is not JSON
  }
  return 0;
}
