/*
 * Renders the local edge page as HTML and answers its requests: the page itself, two form posts
 * and a JSON download. The post handlers turn form fields into JSON, hand it to EdgeProcess::call,
 * and finish through page_answer, which asks for the status again and renders the whole page with
 * a message. edge_d4_get instead returns the worker's result as an attachment, or a short 404
 * text. Nothing is kept here between requests. Status values and messages go through html_escape
 * on their way into the markup.
 */
#include "kavzeledge/edge_page.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "zeledge/text.h"

namespace kavzeledge {

using zeledge::Json;

namespace {

// The text of a status value: strings as they are, other values as JSON.
std::string text_of(const Json& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  return zeledge::dumps(value);
}

// The fallback covers only a missing key or a status that is not an object. A value of another
// type is still shown: 12 reads "12" and null reads "null".
std::string field_text(const Json& status, const char* key, const std::string& fallback) {
  if (status.is_object()) {
    auto it = status.find(key);
    if (it != status.end()) {
      return text_of(*it);
    }
  }
  return fallback;
}

// Stricter than field_text: an empty string or a value that is not text also gives the fallback,
// so the import example never shows a null or a number as a name.
std::string non_empty_text(const Json& status, const char* key, const std::string& fallback) {
  if (status.is_object()) {
    auto it = status.find(key);
    if (it != status.end() && it->is_string() && !it->get<std::string>().empty()) {
      return it->get<std::string>();
    }
  }
  return fallback;
}

// Only a JSON true counts; 1 or "true" reads as false.
bool is_true(const Json& status, const char* key) {
  if (!status.is_object()) {
    return false;
  }
  auto it = status.find(key);
  return it != status.end() && it->is_boolean() && it->get<bool>();
}

bool equals_text(const Json& status, const char* key, const char* text) {
  if (!status.is_object()) {
    return false;
  }
  auto it = status.find(key);
  return it != status.end() && it->is_string() && it->get<std::string>() == text;
}

std::string indented(const Json& value) {
  zeledge::DumpOptions options;
  options.indent = 2;
  return zeledge::dumps(value, options);
}

// A missing or unlisted state gives "", which leaves an empty paragraph on the page.
const char* transfer_text(const Json& status) {
  if (equals_text(status, "transfer_state", "SESSION_REVIEW_REQUIRED")) {
    return "Connection authorization needs review. Original submissions and saved evidence are retained.";
  }
  if (equals_text(status, "transfer_state", "TRANSPORT_UNAVAILABLE")) {
    return "Connection unavailable. Original submissions and saved evidence are retained.";
  }
  if (equals_text(status, "transfer_state", "RATE_LIMITED")) {
    return "The receiver is busy. Original submissions are retained for retry.";
  }
  return "";
}

}  // namespace

std::string render_edge_page(const Json& status, const std::string& message) {
  // The two pointers start at this empty array, so it has to outlive them. With a missing or
  // mistyped list the page still renders, with no options or an empty text area.
  const Json empty_list = Json::array();
  const Json* sources = &empty_list;
  const Json* counterparties = &empty_list;
  if (status.is_object()) {
    if (auto it = status.find("sources"); it != status.end() && it->is_array()) {
      sources = &*it;
    }
    if (auto it = status.find("counterparties"); it != status.end() && it->is_array()) {
      counterparties = &*it;
    }
  }
  const bool simulation = is_true(status, "simulation");

  std::string h;
  h += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
       "<title>Local edge</title></head>\n"
       "<body style=\"font:16px system-ui,sans-serif;max-width:850px;margin:40px auto;padding:0 16px\">\n"
       "<h1>Local edge</h1>\n"
       "<p><a href=\"/\">Studio</a> · <a href=\"/book\">Business book</a></p>\n";
  h += "<p>" + html_escape(message) + "</p>\n";
  h += "<p>" + html_escape(field_text(status, "records", "0")) + " records · " +
       html_escape(field_text(status, "snapshots", "0")) + " local seals</p>\n";
  // The std::string starts the chain because two C string pointers cannot be added.
  h += std::string("<p>") + (simulation ? "Simulation profile running." : "Simulation profile stopped.") +
       (equals_text(status, "rail", "ISOLATED_TEST") ? " Isolated DLT test connection; not production enrollment."
                                                     : " DLT connection is not configured.") +
       "</p>\n";
  h += std::string("<p>") + transfer_text(status) + "</p>\n";

  h += "<form method=\"post\" action=\"/edge/config\">\n"
       "<p><label>Default source <select name=\"system\">";
  for (const auto& source : *sources) {
    std::string name = text_of(source);
    // Compares JSON values, not their texts, so a source 1 is not selected by a system "1". The
    // contains test guards operator[], which needs an existing key on a const object.
    bool selected = status.is_object() && status.contains("system") && status["system"] == source;
    h += "<option value=\"" + html_escape(name) + "\"" + (selected ? " selected" : "") + ">" + html_escape(name) +
         "</option>";
  }
  h += "</select></label></p>\n";
  std::string lines;
  for (const auto& party : *counterparties) {
    // The break goes between entries only: "a" and "b" become two lines with none after the last,
    // and form_lines splits them into the same two on saving.
    if (!lines.empty()) {
      lines += "\n";
    }
    lines += text_of(party);
  }
  // HTML parsers drop one line break directly after the textarea tag. Giving them this one keeps a
  // break at the start of the text from being lost.
  h += "<p><label>Local counterparties (one member reference per line)<br>"
       "<textarea name=\"counterparties\" rows=\"4\" cols=\"60\">\n" +
       html_escape(lines) + "</textarea></label></p>\n";
  // The box has no value attribute, so a browser sends "on" when it is checked and no field at all
  // when it is not. edge_config_post relies on both.
  h += std::string("<p><label><input type=\"checkbox\" name=\"simulation\"") + (simulation ? " checked" : "") +
       "> Run synthetic local activity</label></p>\n";
  // The min and max act in the browser only; edge_config_post parses the number again from text.
  h += "<p><label>Synthetic jobs per UTC day (maximum 100) "
       "<input type=\"number\" name=\"simulation_daily_limit\" min=\"1\" max=\"100\" value=\"" +
       html_escape(field_text(status, "simulation_daily_limit", "100")) + "\"></label></p>\n";
  h += "<p>This local simulation cap survives restart. It does not impose a limit on imported ERP documents or "
       "prove receiver capacity.</p>\n"
       "<p>Local source configuration does not enroll a Vudarir member.</p>\n"
       "<p><button type=\"submit\">Save profile</button></p>\n</form>\n";

  h += "<h2>Import an ERP document</h2>\n"
       "<p>Use SAP S/4HANA, Oracle, Dynamics or your configured source. The record stays on this computer. "
       "A local seal is not a DLT confirmation.</p>\n";
  // Shows the seven keys that ImportRequest::parse requires, so a change to that list belongs here
  // too. Without a simulation_peer the counterparty_id is empty and has to be filled in, as an
  // import needs at least one character there.
  Json example = Json::object();
  example["id"] = "your-stable-import-id";
  example["system"] = non_empty_text(status, "system", "SAP-S4HANA");
  example["contract_no"] = "your-contract";
  example["counterparty_id"] = non_empty_text(status, "simulation_peer", "");
  example["role"] = "BUYER";
  example["period"] = "your-handshake";
  example["document"] = Json::object();
  h += "<details><summary>Connector import format</summary><pre>" + html_escape(indented(example)) +
       "</pre></details>\n";
  h += "<form method=\"post\" action=\"/edge/import\">\n"
       "<p><textarea name=\"document\" required aria-label=\"ERP import JSON\" rows=\"12\" cols=\"80\">"
       "</textarea></p>\n"
       "<p><button type=\"submit\">Import and seal locally</button></p>\n</form>\n";
  // Prints the whole status, not chosen fields, so whatever is added to the status also appears on
  // the page.
  h += "<details><summary>Runtime details</summary><pre>" + html_escape(indented(status)) + "</pre></details>\n";
  h += "</body></html>\n";
  return h;
}

namespace {

// Asks for the status while rendering, so handlers must finish their edge.call first. The page
// then shows the new values after a save and the ones still in force after a refusal.
EdgeAnswer page_answer(EdgeProcess& edge, int code, const std::string& message) {
  EdgeAnswer answer;
  answer.status = code;
  answer.body = render_edge_page(edge.status(), message);
  return answer;
}

// The fallback is for a missing field, not an empty one. An absent simulation_daily_limit thus
// counts as 100, while a blank one reaches whole_number as "" and is refused.
std::string form_value(const FormFields& form, const char* key, const std::string& fallback = "") {
  auto it = form.find(key);
  return it == form.end() ? fallback : it->second;
}

std::string trim(std::string_view text) {
  return std::string(zeledge::strip_space(text));
}

// A whole number as a person types it: blanks around, an optional sign,
// decimal digits. Nothing else, and nothing beyond 64 bits.
std::optional<std::int64_t> whole_number(std::string_view text) {
  std::string t = trim(text);
  std::string_view v = t;
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  // Checking for digits after the sign is removed refuses "+-5", whose minus from_chars would
  // accept. " +5 " gives 5; "5.0" and a lone "-" give nullopt.
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (error != std::errc() || end != v.data() + v.size()) {
    return std::nullopt;
  }
  // Only the magnitude was parsed, so value is between 0 and INT64_MAX and the negation cannot
  // overflow.
  return negative ? -value : value;
}

// Lines of a text area (LF, CRLF or CR), each trimmed, empty ones dropped.
std::vector<std::string> form_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Runs one step past the last character so that a final line without a break is collected too.
  // For "a\r\nb", the break at 1 yields "a" and moves start to 3, and the step at 4 yields "b".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
      std::string line = trim(std::string_view(text).substr(start, i - start));
      if (!line.empty()) {
        out.push_back(line);
      }
      // Skips the LF of a CRLF pair, so the two count as one break.
      if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') {
        ++i;
      }
      start = i + 1;
    }
  }
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes. That equals the number of characters
// only in valid UTF-8, so single_event_key tests is_utf8 before calling it.
std::size_t code_points(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The one event key of a query read strictly: every field is name=value with
// sound escapes, blank values count as absent, and the key must appear once.
std::optional<std::string> single_event_key(std::string_view query) {
  std::vector<std::string> keys;
  if (query.empty()) {
    return std::nullopt;
  }
  std::size_t start = 0;
  // The bound includes query.size() so that a trailing "&" yields one more, empty field. It has no
  // "=", so "event_key=a&" is refused. Without a trailing "&", start ends at size + 1 and the loop
  // stops.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) {
      end = query.size();
    }
    std::string_view field = query.substr(start, end - start);
    // Splits at the first "=", so later ones belong to the value: "event_key=a=b" gives "a=b".
    std::size_t eq = field.find('=');
    if (eq == std::string_view::npos) {
      return std::nullopt;
    }
    auto name = platform::web::url_decode_strict(field.substr(0, eq));
    auto value = platform::web::url_decode_strict(field.substr(eq + 1));
    if (!name || !value) {
      return std::nullopt;
    }
    // Fields with other names must decode but are otherwise ignored. "event_key=&event_key=k"
    // gives k, while two filled keys are refused below, even when they are equal.
    if (*name == "event_key" && !value->empty()) {
      keys.push_back(*value);
    }
    start = end + 1;
  }
  // The size test comes first because keys[0] exists only when there is exactly one entry.
  if (keys.size() != 1 || !zeledge::is_utf8(keys[0]) || code_points(keys[0]) > MAX_EVENT_KEY_CHARS) {
    return std::nullopt;
  }
  return keys[0];
}

// Unlike page_answer, this does not ask the worker for its status.
EdgeAnswer short_text(int code, const std::string& text) {
  EdgeAnswer answer;
  answer.status = code;
  answer.body = text;
  return answer;
}

}  // namespace

EdgeAnswer edge_page(EdgeProcess& edge) {
  return page_answer(edge, 200, "");
}

EdgeAnswer edge_config_post(EdgeProcess& edge, const FormFields& form) {
  auto limit = whole_number(form_value(form, "simulation_daily_limit", "100"));
  // Refused before edge.call, so a number that cannot be read changes none of the other settings
  // either.
  if (!limit) {
    return page_answer(edge, 400, CONFIGURATION_REFUSED);
  }
  Json changes = Json::object();
  changes["system"] = form_value(form, "system");
  // The list becomes a JSON array, and an empty text area becomes [], so clearing the area sends
  // an empty list and not a missing key.
  changes["counterparties"] = form_lines(form_value(form, "counterparties"));
  changes["simulation"] = form_value(form, "simulation") == "on";
  changes["simulation_daily_limit"] = *limit;
  try {
    Json values = Json::object();
    values["changes"] = changes;
    edge.call("configure", values);
  } catch (const EdgeRefusedError&) {
    return page_answer(edge, 400, CONFIGURATION_REFUSED);
  } catch (const EdgeUnavailableError&) {
    return page_answer(edge, 400, CONFIGURATION_REFUSED);
  }
  return page_answer(edge, 200, PROFILE_SAVED);
}

EdgeAnswer edge_import_post(EdgeProcess& edge, const FormFields& form) {
  Json request;
  // A name given twice, as in {"role": "BUYER", "role": "SELLER"}, is refused together with text
  // that is not JSON. The worker is handed the parsed value, in which the repetition would no
  // longer show.
  try {
    // Refused here too: the worker would otherwise only see the kept value.
    request = zeledge::parse_json(form_value(form, "document"), zeledge::ParseOptions{.unique_names = true});
  } catch (const zeledge::Error&) {
    return page_answer(edge, 400, IMPORT_REFUSED);
  }
  Json result;
  try {
    Json values = Json::object();
    values["request"] = request;
    result = edge.call("import", values);
  } catch (const EdgeRefusedError&) {
    return page_answer(edge, 400, IMPORT_REFUSED);
  } catch (const EdgeUnavailableError&) {
    return page_answer(edge, 400, IMPORT_REFUSED);
  }
  // The worker's own status text follows the fixed word; without one the message is just "Saved.
  // ".
  return page_answer(edge, 200, "Saved. " + field_text(result, "status", ""));
}

// A malformed query, a refusal and an unavailable worker all give the same 404 text, so the answer
// does not tell which of them happened.
EdgeAnswer edge_d4_get(EdgeProcess& edge, std::string_view raw_query) {
  auto key = single_event_key(raw_query);
  if (!key) {
    return short_text(404, D4_NOT_AVAILABLE);
  }
  Json result;
  try {
    Json values = Json::object();
    values["event_key"] = *key;
    result = edge.call("export-d4", values);
  } catch (const EdgeRefusedError&) {
    return short_text(404, D4_NOT_AVAILABLE);
  } catch (const EdgeUnavailableError&) {
    return short_text(404, D4_NOT_AVAILABLE);
  }
  EdgeAnswer answer;
  answer.status = 200;
  answer.body = indented(result);
  answer.content_type = "application/json";
  // The attachment header makes a browser save the result under a fixed name instead of showing
  // it, and no-store tells caches not to keep a copy.
  answer.headers = {{"Content-Disposition", "attachment; filename=\"own-d4-test.json\""},
                    {"Cache-Control", "no-store"}};
  answer.html = false;
  return answer;
}

}  // namespace kavzeledge
