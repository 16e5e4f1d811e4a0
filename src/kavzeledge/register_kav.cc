/*
 * Calls two tools through the injected transport and turns their text content into signing intents
 * or a single object. Both calls share one refusal check and one text reader, which drops items it
 * cannot use. Malformed content therefore shortens the result, while a refusal or a transport
 * failure reaches the caller as an exception.
 */
#include "kavzeledge/register_kav.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "kavzeledge/policy.h"

namespace kavzeledge {

namespace {

using zeledge::Json;

// The parsed texts of the result's text items, in order; items whose text
// is not JSON are skipped.
std::vector<Json> text_values(const Json& result) {
  std::vector<Json> values;
  if (!result.is_object()) {
    return values;
  }
  auto content = result.find("content");
  if (content == result.end() || !content->is_array()) {
    return values;
  }
  for (const Json& item : *content) {
    // The object test comes first because value() throws on other types; a missing type reads as
    // null and so differs from "text".
    if (!item.is_object() || item.value("type", Json()) != "text") {
      continue;
    }
    auto text = item.find("text");
    if (text == item.end() || !text->is_string()) {
      continue;
    }
    try {
      values.push_back(zeledge::parse_json(text->get<std::string>()));
    } catch (const zeledge::Error&) {
    }
  }
  return values;
}

}  // namespace

RegisterKavClient::RegisterKavClient(Transport transport, std::string member_id)
    : transport_(std::move(transport)), member_id_(std::move(member_id)) {
  if (member_id_.empty()) {
    throw RegisterKavError(MEMBER_ID_REQUIRED);
  }
}

Json RegisterKavClient::call(const char* tool, const Json& arguments) const {
  Json result = transport_(tool, arguments);
  if (result.is_object()) {
    auto flag = result.find("isError");
    // Only the boolean true counts as a refusal; a text "true" is passed on as data.
    if (flag != result.end() && flag->is_boolean() && flag->get<bool>()) {
      throw RegisterKavError(REGISTER_KAV_TOOL_REFUSED);
    }
  }
  return result;
}

std::vector<PendingIntent> RegisterKavClient::pending_intents() const {
  Json arguments = Json::object();
  arguments["member_id"] = member_id_;
  std::vector<PendingIntent> intents;
  for (const Json& value : text_values(call(PENDING_INTENTS_TOOL, arguments))) {
    // Both branches yield a temporary, which the reference keeps alive for the loop body. An
    // object without "intents" gives null and is skipped below.
    const Json& rows = value.is_object() ? value.value("intents", Json()) : value;
    if (!rows.is_array()) {
      continue;
    }
    for (const Json& row : rows) {
      if (!row.is_object()) {
        continue;
      }
      auto id = row.find("intent_id");
      if (id == row.end() || !id->is_string() || id->get<std::string>().empty()) {
        continue;
      }
      intents.push_back({id->get<std::string>(), text_field(row, "offer_ref"), text_field(row, "counterparty"),
                         deadline_from(text_field(row, "created_at"))});
    }
  }
  return intents;
}

Json RegisterKavClient::program_pulse() const {
  // Parsed values that are lists or plain scalars are passed over. The loop variable is not const,
  // so the object found can be moved out.
  for (Json& value : text_values(call(PROGRAM_PULSE_TOOL, Json::object()))) {
    if (value.is_object()) {
      return std::move(value);
    }
  }
  return Json::object();
}

}  // namespace kavzeledge
