/*
 * Flattens marketplace register events into documents that the ZODERID table can read.
 * MarketplaceAdapter hands marketplace_document to ErpAdapter as its preparation step, so doc_kind
 * and to_draft both go through it. relation_seed reads an event directly, but takes its contract
 * number from the same contract_no_for, so seed and draft agree on it.
 */
#include "zeledge/adapters/marketplace.h"

#include <nlohmann/json.hpp>

#include "platform/crypto.h"

namespace zeledge {
namespace adapters {

namespace {

const std::string BAD_FIELD(grammar::REFUSED_BAD_FIELD);

// The first count characters (not bytes) of a UTF-8 text, and whether it has
// at least that many.
bool take_characters(const std::string& text, std::size_t count, std::string& out) {
  std::size_t i = 0;
  std::size_t taken = 0;
  while (i < text.size() && taken < count) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    i += std::min(n, text.size() - i);
    ++taken;
  }
  out = text.substr(0, i);
  return taken == count;
}

}  // namespace

std::string contract_no_for(const Json& ref) {
  if (!ref.is_string() || ref.get_ref<const std::string&>().empty()) {
    throw AdapterError(BAD_FIELD, "ZODERID: event ref must be a non-empty string");
  }
  const std::string& text = ref.get_ref<const std::string&>();
  if (grammar::is_document_number(text)) {
    return text;
  }
  // 24 of the 64 hex digits keep 96 bits of the hash; with the prefix the number is 28 characters
  // long.
  return "MKT-" + platform::to_hex(platform::sha256(text)).substr(0, 24);
}

Json marketplace_document(const Json& event) {
  if (!event.is_object()) {
    throw AdapterError(BAD_FIELD, std::string("ZODERID: a register event must be an object, got ") + type_name(event));
  }
  Json copy = event;
  // An absent reference is left absent, and draft_of later refuses it as a missing field. One that
  // is present but null or empty is refused here as a bad field.
  if (copy.contains("ref")) {
    copy["ref"] = contract_no_for(copy["ref"]);
  }
  auto occurred = copy.find("occurred_at");
  if (occurred != copy.end() && occurred->is_string()) {
    // The date as written; recomputing it through a time zone could move it
    // to another day on the other edge.
    std::string date;
    // "2024-05-01T23:30:00Z" becomes "2024-05-01". Shorter text stays whole for convert_date to
    // judge, so "20240501" is still read as a date.
    if (take_characters(occurred->get<std::string>(), 10, date)) {
      *occurred = date;
    }
  }
  auto found = copy.find("payload");
  if (found != copy.end() && found->is_object()) {
    // A copy: inserting members below would move the payload in place.
    const Json payload = *found;
    for (const char* key : {"amount", "currency"}) {
      // The event's own value wins over the payload's, and each key is decided separately.
      if (payload.contains(key) && !copy.contains(key)) {
        copy[key] = payload[key];
      }
    }
  }
  if (!copy.contains("company_code")) {
    copy["company_code"] = "MKT";
  }
  copy.erase("payload");
  return copy;
}

MarketplaceAdapter::MarketplaceAdapter() : ErpAdapter(ZODERID, marketplace_document) {}

MarketplaceAdapter marketplace_adapter() {
  return MarketplaceAdapter();
}

Json relation_seed(const Json& event) {
  if (!event.is_object()) {
    throw AdapterError(BAD_FIELD, std::string("ZODERID: a register event must be an object, got ") + type_name(event));
  }
  // Indexing a const JSON object with an absent key is undefined, hence the contains test before
  // each read.
  Json type = event.contains("event_type") ? event["event_type"] : Json();
  if (!(type.is_string() && type.get_ref<const std::string&>() == "HANDSHAKE_MADE")) {
    throw AdapterError(BAD_FIELD, "ZODERID: a relation opens from HANDSHAKE_MADE, not " + quoted(type) +
                                      " \xe2\x80\x94 the funnel stays in the register");
  }
  Json ref = event.contains("ref") ? event["ref"] : Json("");
  Json seed = Json::object();
  seed["contract_no"] = contract_no_for(ref);
  seed["counterparty_id"] = event.contains("counterparty") ? event["counterparty"] : Json();
  return seed;
}

}  // namespace adapters
}  // namespace zeledge
