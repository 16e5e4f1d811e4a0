/*
 * Renders the setup pages and carries out their form posts. A post holds lock_ throughout, so
 * actions run one at a time; each goes to the current runtime's studio, changes one preference,
 * emits a request, or switches the services. The switch validates, writes a candidate file, loads
 * it, assembles a runtime, renames the file into place and then publishes the runtime, so a
 * failure before the rename leaves the configuration and the serving runtime as they were.
 * state_mutex_ covers the runtime pointer and the update status and is held briefly, so rendering
 * a page need not wait for a post.
 */
#include "kavzeledge/setup.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "kavzeledge/config.h"
#include "kavzeledge/runtime.h"
#include "kavzeledge/studio_core.h"
#include "platform/file.h"
#include "platform/url.h"
#include "platform/web.h"
#include "zeledge/text.h"

namespace kavzeledge {
namespace {

using zeledge::Json;

std::string esc(std::string_view text) {
  return platform::web::html_escape(text);
}

// A configuration value as text for a form field: strings as they are,
// anything else empty (a hand-edited non-text value is not an address).
std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) {
    return "";
  }
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return "";
  }
  return it->get<std::string>();
}

// The text of a value shown on a page: strings as they are, other values in
// their JSON form.
std::string shown(const Json& value) {
  return value.is_string() ? value.get<std::string>() : zeledge::dumps(value);
}

constexpr const char* PAGE_STYLE =
    "body{font:17px system-ui,sans-serif;background:#10201e;color:#eef5f0;margin:0;padding:24px}"
    "main{max-width:760px;margin:0 auto}"
    "section{background:#1b302b;border-radius:16px;padding:20px 24px;margin:18px 0}"
    "label{display:block;margin:12px 0 4px}"
    "input[type=text],input[type=url],input[type=password]{display:block;width:100%;box-sizing:border-box;"
    "padding:10px;margin-top:4px;border-radius:8px;border:1px solid #4d6b62;background:#10201e;color:#eef5f0;"
    "font:inherit}"
    "button{background:#acf1c5;color:#10201e;border:0;border-radius:10px;padding:10px 18px;margin:12px 0 4px;"
    "font:inherit;font-weight:600;cursor:pointer}"
    "a{color:#acf1c5}"
    "summary{cursor:pointer;margin:12px 0}"
    ".status{border:1px solid #acf1c5;border-radius:12px;padding:12px 16px}"
    ".note{color:#c4d6cc}";

std::string page_head(const std::string& title, int font_px, bool refresh) {
  std::string style = PAGE_STYLE;
  if (font_px != 17) {
    // Replaces the four characters of the first "17px" in the style, so a size of 18 turns
    // "font:17px" into "font:18px". The style must keep that text: without it find gives npos and
    // replace throws.
    style.replace(style.find("17px"), 4, std::to_string(font_px) + "px");
  }
  std::string out = "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  if (refresh) {
    // The browser loads /setup again after two seconds, by which time receive may have stored a
    // new update status to show.
    out += "<meta http-equiv=\"refresh\" content=\"2;url=/setup\">";
  }
  out += "<title>" + esc(title) + "</title><style>" + style + "</style></head>\n<body><main>\n";
  return out;
}

// Only the label is escaped. action and before go into the page as markup, so callers pass fixed
// text, never a value from a form or a file.
std::string button_form(const char* action, const char* label, const std::string& before = "") {
  return std::string("<form method=\"post\" action=\"") + action + "\">" + before + "<button type=\"submit\">" +
         esc(label) + "</button></form>\n";
}

// Name, value and placeholder stand inside quoted attributes, so they go through esc: a quotation
// mark in a saved value would otherwise end the attribute early.
std::string text_input(const char* label, const std::string& name, const std::string& value, const char* placeholder,
                       bool required) {
  std::string out = "<label>" + esc(label) + "<input type=\"text\" name=\"" + esc(name) + "\" value=\"" + esc(value) +
                    "\" placeholder=\"" + esc(placeholder) + "\"";
  if (required) {
    out += " required";
  }
  return out + "></label>\n";
}

std::string model_section(const Json& info) {
  // The object test comes first because value() throws on anything but an object. A missing key
  // counts as not configured, which leaves the form's fields empty.
  const bool configured = info.is_object() && info.value("configured", false) == true;
  std::string out = "<section>\n<h2>1. Your AI model \xe2\x80\x94 optional</h2>\n";
  if (configured) {
    out += "<p>Model saved: <strong>" + esc(text_of(info, "model_id")) + "</strong></p>\n";
  } else {
    out +=
        "<p>You do not need a model or API key for the live hackathon handshake. Configure this only if a local or "
        "hosted model is already running.</p>\n";
  }
  out += "<form method=\"post\" action=\"/setup/model\">\n";
  out += text_input("Model address", "base_url", configured ? text_of(info, "base_url") : "",
                    "http://127.0.0.1:11434/v1", true);
  out += text_input("Model name", "model_id", configured ? text_of(info, "model_id") : "", "Your model name", true);
  // Never pre-filled, and the browser is told not to offer a stored password.
  out +=
      "<label>API key \xe2\x80\x94 leave empty for a local model<input type=\"password\" name=\"api_key\" value=\"\" "
      "autocomplete=\"new-password\"></label>\n";
  out += "<button type=\"submit\">Save model</button></form>\n";
  out += button_form("/setup/test", "Test connection",
                     "<p class=\"note\">Connection test sends only \xe2\x80\x9cReply OK.\xe2\x80\x9d to your model. "
                     "Your provider may charge for it.</p>");
  return out + "</section>\n";
}

std::string community_section(const Json& config) {
  std::string member = text_of(config, "member_id");
  // switch_services stores this word when the member field is empty, so it is turned back into an
  // empty field here. Shown as it is, it would look like an ID somebody had entered.
  if (member == "local-unenrolled") {
    member.clear();
  }
  std::string out = "<section>\n<h2>2. Your ZEL community</h2>\n";
  out +=
      "<p>You can start locally. If your Vudarir has given you connection details, enter them here. Saving an "
      "identity does not enroll or approve it.</p>\n";
  out += "<form method=\"post\" action=\"/setup/services\">\n";
  out += text_input("Vudarir member ID", "member_id", member, "Optional until you join a Vudarir", false);
  out += "<details><summary>Connect the services supplied by my Vudarir</summary>\n";
  // The key serves as both the input's name and the configuration key, and switch_services walks
  // the same list, so a field shown here is also read back on saving.
  for (const auto& field : service_fields()) {
    out += text_input(field.label, field.key, text_of(config, field.key), "Address supplied by your Vudarir", false);
  }
  out += "</details>\n<button type=\"submit\">Save connections</button></form>\n";
  return out + "</section>\n";
}

std::string updates_section(bool automatic, const std::string& status) {
  std::string out = "<section>\n<h2>3. Updates, your choice</h2>\n";
  out += "<p>" + esc(status) + "</p>\n";
  out += "<form method=\"post\" action=\"/setup/preferences\">";
  // The box has no value attribute, so a browser sends "on" when it is ticked and leaves the field
  // out when it is not. post relies on both.
  out += std::string("<label><input type=\"checkbox\" name=\"automatic_updates\"") + (automatic ? " checked" : "") +
         "> Automatically install verified updates when Studio next starts</label>";
  out +=
      "<p class=\"note\">Off by default. Updates run before your agents start. Manual installation also happens at "
      "the next start.</p>";
  out += "<button type=\"submit\">Save preference</button></form>\n";
  out += button_form("/setup/check", "Check for updates");
  out += button_form("/setup/install", "Install update next time I open Studio");
  return out + "</section>\n";
}

std::string continue_section() {
  std::string out = "<section>\n<h2>4. Continue</h2>\n";
  out += "<p>The learning guide can explain your first handshake without a model or a paid service.</p>\n";
  out += button_form("/setup/try", "Try the learning guide");
  out += button_form("/setup/finish", "Skip AI setup and open my Studio");
  return out + "</section>\n";
}

}  // namespace

// One table drives the form and the saving, in display order. It is built once and lives to the
// end of the program, so the returned reference stays valid. A new row's key must also be one that
// load_config accepts, or the switch is refused.
const std::vector<ServiceField>& service_fields() {
  static const std::vector<ServiceField> fields = {
      {"chamber_read_url", "Vudarir verification address"},
      {"book_url", "Business book address"},
      {"vortan_url", "Wallet service address"},
      {"haldek_url", "HALDEK address"},
      {"foundry_mcp_url", "Knowledge service address"},
      {"register_kav_mcp_url", "Agent registry address"},
  };
  return fields;
}

bool service_address_allowed(std::string_view address) {
  auto url = platform::url::parse_url(address);
  if (!url || !url->authority || url->authority->host.empty()) {
    return false;
  }
  // Placed before the scheme tests, so it binds https addresses as well as local http ones: a user
  // name, a query or a fragment is refused in either.
  if (url->authority->user || url->query || url->fragment) {
    return false;
  }
  if (url->scheme == "https") {
    return true;
  }
  // Plain http only to this computer, named one of the three ways.
  const std::string& host = url->authority->host;
  // The host is compared whole, so http to "localhost" passes while "localhost.example" fails. The
  // IPv6 form is compared with its brackets.
  return url->scheme == "http" && (host == "[::1]" || host == "127.0.0.1" || host == "localhost");
}

// Preferences and the candidate configuration are both written here, readable and writable by
// their owner only. The candidate later becomes the configuration by a rename, which keeps this
// mode.
void atomic_json(const std::string& path, const Json& value) {
  zeledge::DumpOptions options;
  options.indent = 2;
  platform::write_atomic(path, zeledge::dumps(value, options) + "\n", 0600);
}

// A missing file, broken JSON and a value that is not an object all end in the same empty object,
// so callers can look up and assign keys without testing the type first.
Json read_preferences(const std::string& data_dir) {
  try {
    auto text = platform::read_file_if_exists(data_dir + "/" + PREFERENCES_FILE);
    if (text) {
      Json value = zeledge::parse_json(*text);
      if (value.is_object()) {
        return value;
      }
    }
  } catch (const std::exception&) {
    // Unreadable counts as empty: the owner is asked again, nothing breaks.
  }
  return Json::object();
}

std::string render_setup_page(const std::string& message, const Json& model_info, const Json& config,
                              bool automatic_updates, const std::string& update_status) {
  // rfind from position 0 is a prefix test. The refresh depends on these opening words, so
  // rewording the message where it is defined would silently switch the refresh off.
  const bool refresh = message.rfind("Update check requested", 0) == 0;
  std::string out = page_head("Set up KAV Studio", 17, refresh);
  out += "<h1>Your Studio, ready in a few steps</h1>\n";
  out +=
      "<p>Connect your model, choose your services, and try a first task. You can change these settings "
      "later.</p>\n";
  if (!message.empty()) {
    out += "<p class=\"status\" role=\"status\">" + esc(message) + "</p>\n";
  }
  out += model_section(model_info);
  out += community_section(config);
  out += updates_section(automatic_updates, update_status);
  out += continue_section();
  return out + "</main></body></html>\n";
}

std::string render_trial_page(const Json& answer) {
  std::string out = page_head("Your first task \xe2\x80\x94 KAV Studio", 18, false);
  out += "<p><a href=\"/setup\">Back to setup</a></p>\n";
  std::string title = "Learning guide";
  // contains must come before the subscript, because reading a missing key from a const Json is
  // undefined. A missing or null title keeps the default, and steps that are not an array give an
  // empty list.
  if (answer.is_object() && answer.contains("title") && !answer["title"].is_null()) {
    title = shown(answer["title"]);
  }
  out += "<h1>" + esc(title) + "</h1>\n";
  out += "<p>Your learning guide has completed its first task. Here is how to get started:</p>\n<ol>\n";
  if (answer.is_object() && answer.contains("steps") && answer["steps"].is_array()) {
    for (const auto& step : answer["steps"]) {
      out += "<li>" + esc(shown(step)) + "</li>\n";
    }
  }
  out += "</ol>\n<p>This is guidance from the built-in curriculum. No trade was placed.</p>\n";
  out += button_form("/setup/finish", "Open my Studio");
  return out + "</main></body></html>\n";
}

namespace {

// An absent field reads as empty, so callers cannot tell the two apart; an unticked checkbox
// arrives as the former.
std::string form_value(const SetupForm& form, const char* key) {
  auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

std::string trimmed(const SetupForm& form, const char* key) {
  // The copy is made before form_value's temporary ends, so the result holds even if strip_space
  // returns a view into it.
  return std::string(zeledge::strip_space(form_value(form, key)));
}

std::size_t utf8_chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // Continuation bytes have the form 10xxxxxx and are skipped, so each character counts once at
    // its first byte. For the bytes C3 A9, C3 masks to C0 and counts, A9 masks to 80 and does not:
    // one character. The count is right only for valid UTF-8.
    n += (c & 0xC0) != 0x80;
  }
  return n;
}

// Removes the candidate on every way out of the switch: a failed load or
// assembly must leave no file that looks like a pending configuration.
class CandidateFile {
 public:
  explicit CandidateFile(std::string path) : path_(std::move(path)) {}
  ~CandidateFile() {
    // An exception leaving a destructor would end the program, so a failing removal is swallowed.
    // After a successful switch the rename has already taken the file from this path.
    try {
      platform::remove_file(path_);
    } catch (const std::exception&) {
      // Nothing to undo: config.json and the runtime are already settled.
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

// data_dir_ is computed from path_, so path_ must be declared before it in the class: members are
// initialised in declaration order, not in the order of this list.
DesktopSetup::DesktopSetup(std::string path, std::shared_ptr<const Runtime> runtime, Emit emit, Assemble assemble)
    : path_(std::move(path)),
      data_dir_(platform::parent_dir(path_)),
      emit_(std::move(emit)),
      assemble_(std::move(assemble)),
      runtime_(std::move(runtime)) {
  // Without a supplied assembler, the new runtime takes over the current one's data directory and
  // edge client, so a switch of services keeps working on the same files and the same edge
  // process.
  if (!assemble_) {
    assemble_ = [](const Config& config, const Runtime& current) {
      RuntimeOptions options;
      options.data_dir = current.config().data_dir;
      options.edge_process = current.edge_process();
      return std::make_shared<const Runtime>(config, std::move(options));
    };
  }
}

DesktopSetup::~DesktopSetup() = default;

std::shared_ptr<StudioCore> DesktopSetup::current_core() {
  std::shared_ptr<const Runtime> current = runtime();
  StudioCore* core = &current->studio();
  // The returned pointer addresses the core but owns the whole runtime, so the runtime outlives a
  // switch for as long as a caller holds it. The raw address is taken beforehand because the move
  // empties current.
  return std::shared_ptr<StudioCore>(std::move(current), core);
}

bool DesktopSetup::setup_complete() {
  const Json prefs = preferences();
  // Only a JSON true counts: the text "true" or the number 1 compares unequal, and setup then
  // stays incomplete.
  return prefs.contains("setup_complete") && prefs["setup_complete"] == true;
}

std::shared_ptr<const Runtime> DesktopSetup::runtime() const {
  std::lock_guard<std::mutex> hold(state_mutex_);
  // Hands out a copy of the pointer, so a caller that took it before a switch goes on with the old
  // runtime, which lives until its last holder lets go.
  return runtime_;
}

void DesktopSetup::receive(const Json& message) {
  // lock_ is taken before state_mutex_, the same order as in post; the reverse order could
  // deadlock the two. A message therefore waits for a running post to end.
  std::lock_guard<std::recursive_mutex> setup(lock_);
  std::lock_guard<std::mutex> hold(state_mutex_);
  if (message.is_object()) {
    auto status = message.find("status");
    if (status != message.end()) {
      update_status_ = shown(*status);
    }
    auto configured = message.find("configured");
    // The flag is set anew by each object message, while the status text is kept when absent: a
    // message with only a status also sets the flag to false.
    update_configured_ = configured != message.end() && configured->is_boolean() && configured->get<bool>();
  }
}

std::string DesktopSetup::update_status() const {
  std::lock_guard<std::mutex> hold(state_mutex_);
  return update_status_;
}

bool DesktopSetup::update_configured() const {
  std::lock_guard<std::mutex> hold(state_mutex_);
  return update_configured_;
}

Json DesktopSetup::preferences() const {
  return read_preferences(data_dir_);
}

std::string DesktopSetup::page(const std::string& message) {
  Json config = Json::object();
  try {
    config = zeledge::parse_json(platform::read_file(path_));
  } catch (const std::exception&) {
    // An unreadable configuration shows empty fields; saving writes a new one.
  }
  // Model details come from the running studio, while the service fields above come from the file.
  // lock_ is not taken, so a page can be drawn during a post.
  Json info = runtime()->studio().model_info();
  const Json prefs = preferences();
  const bool automatic = prefs.contains("automatic_updates") && prefs["automatic_updates"] == true;
  return render_setup_page(message, info, config, automatic, update_status());
}

std::string DesktopSetup::trial_page(const Json& answer) {
  return render_trial_page(answer);
}

void DesktopSetup::set_preference(const char* name, bool value) {
  // Reads the whole object, changes one key and writes it all back, so setting install_next_start
  // keeps automatic_updates. The method takes no lock itself: post holds lock_, without which two
  // such changes could lose one.
  Json prefs = preferences();
  prefs[name] = value;
  atomic_json(data_dir_ + "/" + PREFERENCES_FILE, prefs);
}

std::string DesktopSetup::post(const std::string& route, const SetupForm& form) {
  namespace m = setup_messages;
  std::lock_guard<std::recursive_mutex> setup(lock_);
  if (route == "/setup/model") {
    try {
      runtime()->studio().set_model(form_value(form, "base_url"), form_value(form, "model_id"),
                                    form_value(form, "api_key"));
    } catch (const StudioError& e) {
      // Passes on the code alone, so the studio's error detail does not travel with it. Other
      // exception types leave post unchanged.
      throw SetupError(e.code());
    }
    return m::MODEL_SAVED;
  }
  if (route == "/setup/test") {
    const Json result = runtime()->studio().test_model();
    // Anything but an object with connected set to JSON true is reported as a silent model.
    const bool connected = result.is_object() && result.contains("connected") && result["connected"] == true;
    return connected ? m::MODEL_RESPONDED : m::MODEL_SILENT;
  }
  if (route == "/setup/services") {
    return switch_services(form);
  }
  if (route == "/setup/preferences") {
    set_preference("automatic_updates", form_value(form, "automatic_updates") == "on");
    return m::SAVED;
  }
  if (route == "/setup/install") {
    // Tested before the write, so no install flag is left behind when updates are not configured.
    // The flag only records the wish; nothing is installed here.
    if (!update_configured()) {
      return m::UPDATES_NOT_CONFIGURED;
    }
    set_preference("install_next_start", true);
    return m::SAVED;
  }
  if (route == "/setup/finish") {
    set_preference("setup_complete", true);
    return m::SAVED;
  }
  if (route == "/setup/check") {
    if (emit_) {
      // Called with lock_ held but state_mutex_ free. lock_ is recursive, so an emitter that
      // answers at once through receive on this thread does not block itself.
      emit_(Json{{"action", "check_update"}});
    }
    return m::CHECK_REQUESTED;
  }
  throw SetupError(m::UNKNOWN_ACTION);
}

std::string DesktopSetup::switch_services(const SetupForm& form) {
  // Starts from the stored document, so keys the form does not carry survive the save. A file that
  // cannot be read or parsed throws here, before anything has changed.
  Json document = zeledge::parse_json(platform::read_file(path_));
  if (!document.is_object()) {
    throw SetupError("CONFIG_FIELD_SET_INVALID");
  }
  for (const auto& field : service_fields()) {
    const std::string value = trimmed(form, field.key);
    if (!value.empty() && !service_address_allowed(value)) {
      // Earlier fields may already be altered, but only in the document in memory, so one bad
      // address rejects the whole form.
      throw SetupError(setup_messages::ADDRESS_RULE);
    }
    // An empty value clears the address; a key the file never had stays
    // absent rather than appearing empty.
    if (!value.empty() || document.contains(field.key)) {
      document[field.key] = value;
    }
  }
  std::string member = trimmed(form, "member_id");
  // Must precede the count below, since utf8_chars gives a true number of characters only for
  // valid UTF-8.
  zeledge::check_utf8(member);
  if (utf8_chars(member) > MEMBER_ID_MAX_CHARS) {
    throw SetupError(setup_messages::MEMBER_ID_TOO_LONG);
  }
  document["member_id"] = member.empty() ? std::string("local-unenrolled") : member;

  // Constructed before the write, so the path is cleaned up even when atomic_json fails part way.
  CandidateFile candidate(data_dir_ + "/" + CANDIDATE_CONFIG_FILE);
  atomic_json(candidate.path(), document);
  // Loads from the candidate on disk, not from the document in memory, so the checks see the very
  // file that will be renamed into place.
  const Config config = load_config(candidate.path());
  // Assembly runs before the rename and outside state_mutex_: a refusal throws while the old file
  // and runtime still stand, and requests can fetch the current runtime meanwhile.
  std::shared_ptr<const Runtime> next = assemble_(config, *runtime());
  // One rename puts the checked file in place, then the folder is forced;
  // only then does the new runtime serve.
  std::filesystem::rename(candidate.path(), path_);
  platform::fsync_dir(data_dir_);
  {
    // Held just for the pointer swap. Later calls to runtime() get the new one, while requests
    // already under way finish on the old.
    std::lock_guard<std::mutex> hold(state_mutex_);
    runtime_ = std::move(next);
  }
  return setup_messages::CONNECTIONS_SAVED;
}

}  // namespace kavzeledge
