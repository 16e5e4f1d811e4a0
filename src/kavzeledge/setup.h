// The guided desktop setup: the one page in four steps (the company's model,
// the Vudarir identity and service addresses, the update preference, a first
// task) that the desktop Studio opens on until the owner finishes or skips
// it, and the actions behind its forms. DesktopSetup owns the switch of the
// running runtime when the owner saves new service addresses, keeps the
// update status the parent reports, and writes the desktop preferences the
// parent reads at its next start. Every receive and post holds the setup's
// re-entrant lock (the steward loop holds it around each pass, so a runtime
// is never switched while it ticks); page and runtime() read without it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavzeledge/studio_server.h"
#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace kavzeledge {

class Runtime;
struct Config;

inline constexpr const char* PREFERENCES_FILE = "desktop-preferences.json";
inline constexpr const char* CANDIDATE_CONFIG_FILE = "config.candidate.json";

inline constexpr const char* UPDATES_NOT_CHECKED = "Updates have not been checked.";

// The messages of the setup actions.
namespace setup_messages {
inline constexpr const char* MODEL_SAVED = "Model saved and active. You can now test the connection.";
inline constexpr const char* MODEL_RESPONDED = "Your model responded. You are ready to try a task.";
inline constexpr const char* MODEL_SILENT =
    "The model did not respond. Check its address, name and key, then try again.";
inline constexpr const char* CONNECTIONS_SAVED =
    "Connections saved and active. Vudarir enrollment and service availability are verified separately.";
inline constexpr const char* SAVED = "Saved. You can change this choice at any time.";
inline constexpr const char* UPDATES_NOT_CONFIGURED = "Signed updates are not configured for this preview yet.";
inline constexpr const char* CHECK_REQUESTED = "Update check requested. Return to Setup to see the result.";
inline constexpr const char* UNKNOWN_ACTION = "Unknown setup action.";
inline constexpr const char* ADDRESS_RULE =
    "Use HTTPS for a service, or HTTP for a service on this computer. Keep credentials out of the address.";
inline constexpr const char* MEMBER_ID_TOO_LONG = "Member ID is too long.";
}  // namespace setup_messages

// Longest member identifier the setup saves, in characters.
inline constexpr std::size_t MEMBER_ID_MAX_CHARS = 200;

// A setup form the setup refuses; the text is the message to show.
class SetupError : public zeledge::InvalidValueError {
 public:
  using zeledge::InvalidValueError::InvalidValueError;
};

// One service address the setup offers: its configuration key and label.
struct ServiceField {
  const char* key;
  const char* label;
};
// The six, in the order of the page.
const std::vector<ServiceField>& service_fields();

// Whether a trimmed, non-empty value may be saved as a service address: a
// host, no user part, query or fragment, and https, or http when the host is
// "::1", "127.0.0.1" or "localhost".
bool service_address_allowed(std::string_view address);

// Writes value as JSON indented by two (non-ASCII escaped, one final line
// feed) so that a crash leaves the old or the new document whole: a forced
// sibling with mode 0600 renamed over path, then the folder forced. Throws
// std::system_error.
void atomic_json(const std::string& path, const zeledge::Json& value);

// The preferences object of a data directory; an absent or unreadable file,
// or one that is not an object, counts as empty.
zeledge::Json read_preferences(const std::string& data_dir);

// The setup page: the message (empty for none), the Studio core's
// model_info(), config.json as an object (anything else shows empty
// fields), the "automatic_updates" preference and the update status. Every
// value is HTML-escaped.
std::string render_setup_page(const std::string& message, const zeledge::Json& model_info, const zeledge::Json& config,
                              bool automatic_updates, const std::string& update_status);
// The first-task page for the learning guide's answer.
std::string render_trial_page(const zeledge::Json& answer);

// A decoded setup form: for a key given several times, its first value.
using SetupForm = FormFields;

class DesktopSetup : public StudioSetup {
 public:
  // Writes one event line to the parent (the host's emit).
  using Emit = std::function<void(const zeledge::Json&)>;
  // Assembles a runtime from a loaded configuration that shares the edge
  // client of the current one. Empty: the runtime assembly itself.
  using Assemble = std::function<std::shared_ptr<const Runtime>(const Config&, const Runtime& current)>;

  DesktopSetup(std::string path, std::shared_ptr<const Runtime> runtime, Emit emit = {}, Assemble assemble = {});
  ~DesktopSetup() override;
  DesktopSetup(const DesktopSetup&) = delete;
  DesktopSetup& operator=(const DesktopSetup&) = delete;

  // The setup's re-entrant lock: held by every receive and post, and by the
  // host's steward loop around each pass.
  std::recursive_mutex& lock() { return lock_; }
  // The current runtime; read without the lock (a request that took it
  // before a switch finishes on the old one).
  std::shared_ptr<const Runtime> runtime() const;
  const std::string& path() const { return path_; }
  // The folder of config.json: the data directory.
  const std::string& data_dir() const { return data_dir_; }

  // One parent message: "status" (text) replaces the update status when
  // present; "configured" JSON true enables the install choice, anything
  // else disables it.
  void receive(const zeledge::Json& message);
  std::string update_status() const;
  bool update_configured() const;

  // The Studio core of the current runtime, sharing the runtime's life.
  std::shared_ptr<StudioCore> current_core() override;
  // Whether the preferences hold "setup_complete" true.
  bool setup_complete() override;
  // The setup page with a message (empty: none); reads without the lock.
  std::string page(const std::string& message) override;
  // One setup action; returns its message. Throws SetupError with the text
  // to show (or another value error: a refused model, a configuration the
  // new runtime refuses), or std::system_error for a file that cannot be
  // written; either way the settings stay as they were.
  std::string post(const std::string& route, const SetupForm& form) override;
  // The first-task page for the learning guide's answer.
  std::string trial_page(const zeledge::Json& answer) override;
  // The preferences of the data directory (read_preferences).
  zeledge::Json preferences() const;

 private:
  std::string switch_services(const SetupForm& form);
  void set_preference(const char* name, bool value);

  std::string path_;
  std::string data_dir_;
  Emit emit_;
  Assemble assemble_;
  std::recursive_mutex lock_;
  // Guards the fields below only, never held across a call, so page and the
  // request threads never wait behind a setup action or a steward pass.
  mutable std::mutex state_mutex_;
  std::shared_ptr<const Runtime> runtime_;
  std::string update_status_ = UPDATES_NOT_CHECKED;
  bool update_configured_ = false;
};

}  // namespace kavzeledge
