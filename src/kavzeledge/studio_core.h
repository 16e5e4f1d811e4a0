// StudioCore: everything the owner's screen can do, without HTTP. It gathers
// what each page section shows, runs a question through an agent, and saves
// or tests the company's own model. It never opens a store of the edge: it
// reads only the sources it was given and the files other components leave
// in the data directory, and every absent or failing source or file gives
// an honest absence (null, an empty list, or "—"), never a stale or invented
// value, and never an exception. Every source is read afresh on every call.
//
// Thread-safe: one core serves all Studio request threads. `set_model` is
// serialised against `ask` and `test_model`, so no answer ever pairs one
// profile with another profile's key.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "kavzeledge/rail_edge.h"
#include "kavzeledge/seam.h"
#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace kavzeledge {

class AccountingClient;
class IndexFetcher;

namespace studio_codes {
inline constexpr const char* BASE_URL_MODEL_AND_KEY_REQUIRED = "BASE_URL_MODEL_AND_KEY_REQUIRED";
inline constexpr const char* BASE_URL_REJECTED = "PROFILE_BASE_URL_MUST_BE_HTTPS_OR_LOCAL";
inline constexpr const char* API_KEY_REQUIRED_FOR_HOSTED_MODEL = "API_KEY_REQUIRED_FOR_HOSTED_MODEL";
inline constexpr const char* PROFILE_READBACK_FAILED = "PROFILE_READBACK_FAILED";
}  // namespace studio_codes

// The display of an absent or unreadable figure.
inline constexpr const char* NO_VALUE = "—";
inline constexpr const char* MODEL_KEY_FILE = "model.key";
inline constexpr const char* DETERMINISTIC_MODE = "deterministic (no model — supported)";
inline constexpr const char* SAVE_A_MODEL_FIRST = "Save a model first.";
inline constexpr const char* TEST_PROMPT = "Reply OK.";
inline constexpr int TEST_MAX_TOKENS = 8;
inline constexpr const char* TEST_SCOPE = "A model response was received; task quality was not tested.";
inline constexpr std::size_t DEFAULT_PROMO_LIMIT = 12;
inline constexpr std::size_t HALDEK_SHOWN_ROWS = 8;
// How long the index waits for each slow source; one that has not answered
// by then is absent for this page.
inline constexpr std::chrono::milliseconds DEFAULT_SOURCE_TIMEOUT{4000};

// The refusal of set_model; what() and code() are one of studio_codes.
class StudioError : public zeledge::InvalidValueError {
 public:
  explicit StudioError(const std::string& code) : zeledge::InvalidValueError(code) {}
  std::string code() const { return what(); }
  const char* kind() const noexcept override { return "StudioError"; }
};

// A source returns its value or throws; an empty function is no source.
using Source = std::function<zeledge::Json()>;

// What the core is built from. Paths and texts are fixed at construction;
// an empty path or function means the field is absent.
struct StudioSources {
  // Agents by name (name → agent). Those that carry a profile (KavAdvisor)
  // are switched by set_model; one that also implements ModuleCatalogue
  // (seam.h) lists its modules in the roster.
  std::map<std::string, std::shared_ptr<EdgeAgent>> agents;
  std::string profile_path;  // model-profile.json
  std::string notices_path;  // steward-notices.jsonl
  std::string member_label;
  std::string zoderid_web_url;  // empty: no standing band
  // An integer, or a balance object of the accounting service.
  Source vortan_balance;
  Source book_fetch;    // a list of book rows
  Source course_fetch;  // a course object or null
  Source promo_fetch;   // a list of promotions
  Source haldek_fetch;  // a list of decision rows
  std::string rail_dir;
  std::string chamber_bind_path;  // chamber-device-bind.json
  Source chamber_fetch;           // the Vudarir read service's answer
  std::string wallet_dir;
  std::string propagation_path;                  // propagation.jsonl
  std::shared_ptr<AccountingClient> accounting;  // null: no account link
  // Null: answers carry no evidence stamp and evidence_summary() is null.
  std::shared_ptr<RailEdge> rail_edge;
};

class StudioCore {
 public:
  explicit StudioCore(StudioSources sources);
  ~StudioCore();
  StudioCore(const StudioCore&) = delete;
  StudioCore& operator=(const StudioCore&) = delete;

  // ---- read operations: every one returns JSON, null meaning none --------
  // The course object, or null (no source, a failure, a non-object).
  zeledge::Json course() const;
  // At most limit promotions, rotated so the row at seed mod n comes first.
  // seed defaults to today's local date as a day count (1 Jan of year 1 is
  // day 1). Always a list.
  zeledge::Json promos(std::size_t limit = DEFAULT_PROMO_LIMIT, std::optional<std::int64_t> seed = std::nullopt) const;
  // The balance badge text, or null when no balance source is configured.
  zeledge::Json balance_display() const;
  // The book rows that are objects with a non-empty "counterparty".
  zeledge::Json book() const;
  // {"contracts", "sales_vortan", "purchases_vortan", "problems"}; the two
  // sums are exact decimal digit texts (never a machine integer).
  zeledge::Json book_summary() const;
  // One row per snapshot of the rail kit.
  zeledge::Json rail() const;
  // {"snapshots", "records", "witnessed", "hours", "positions", "verdict"}.
  zeledge::Json rail_summary() const;
  // {"bind", "seam", "status"}, or null when neither a receipt path nor a
  // Vudarir source is configured.
  zeledge::Json chamber() const;
  // One row per wallet receipt.
  zeledge::Json wallet() const;
  // {"receipts", "allow", "block", "witnessed", "positions"}.
  zeledge::Json wallet_summary() const;
  // {"summary", "rows"} of the propagation journal, or null without a path.
  zeledge::Json propagation() const;
  // {"reachable", "rows", "total"}, or null without a gate source.
  zeledge::Json haldek() const;
  // [{"name", "description", "capabilities", "modules"}] in display order.
  zeledge::Json roster() const;
  // The rail evidence summary, or null (no rail evidence object yet).
  zeledge::Json evidence_summary() const;
  // The rail evidence object, or null.
  RailEdge* rail_edge() const { return sources_.rail_edge.get(); }
  // The pending-decision notices, one per intent.
  zeledge::Json pending() const;
  // {"configured": false, "mode"} or {"configured": true, "base_url", "model_id"}.
  zeledge::Json model_info() const;

  // ---- actions ------------------------------------------------------------
  // The named agent's answer (a refusal naming an unknown agent), stamped
  // with its evidence when rail evidence is configured.
  zeledge::Json ask(const std::string& agent, const std::string& question) const;
  zeledge::Json ask(const std::string& agent, const std::string& question, const zeledge::Json& arguments) const;
  // A one-line probe of the saved model; never throws.
  zeledge::Json test_model() const;
  // Saves the model and key, switches every agent to it and returns
  // model_info(). Throws StudioError with one of studio_codes; any failure
  // (refusal, file error, failed read-back) leaves the profile and the key
  // file as they were, and neither file is ever seen half written.
  zeledge::Json set_model(const std::string& base_url, const std::string& model_id, const std::string& api_key);

  // ---- the index ------------------------------------------------------------
  // Everything the index page shows, with the slow outside sources (balance,
  // book, course, promotions, gate, Vudarir) called in parallel, each
  // bounded by timeout: a source that has not answered by then counts as
  // failing, so one hanging upstream costs its time-out once. A source
  // still busy from an earlier page is joined, not called again. Keys:
  // "balance", "course", "promos", "book_source", "book_summary", "rail",
  // "rail_summary", "wallet", "wallet_summary", "chamber", "propagation",
  // "haldek", "pending", "roster", "model_info", "evidence_summary",
  // "accounting", "member_label", "zoderid_web_url". "rail" and "wallet"
  // are whether their directories are configured, "book_source" and
  // "accounting" whether those exist.
  zeledge::Json index_data(std::chrono::milliseconds timeout = DEFAULT_SOURCE_TIMEOUT) const;

  // ---- configuration the pages ask about ----------------------------------
  bool has_book_source() const { return static_cast<bool>(sources_.book_fetch); }
  bool has_accounting() const { return sources_.accounting != nullptr; }
  bool has_rail_dir() const { return !sources_.rail_dir.empty(); }
  bool has_wallet_dir() const { return !sources_.wallet_dir.empty(); }
  const std::shared_ptr<AccountingClient>& accounting() const { return sources_.accounting; }
  const std::string& member_label() const { return sources_.member_label; }
  const std::string& zoderid_web_url() const { return sources_.zoderid_web_url; }

 private:
  zeledge::Json stamp_evidence(const std::string& agent, const std::string& question, zeledge::Json answer) const;

  StudioSources sources_;
  // ask and test_model share it; set_model holds it alone while it changes
  // the files and the agents' profiles.
  mutable std::shared_mutex model_mu_;
  std::unique_ptr<IndexFetcher> fetcher_;
};

// ---- formatting shared with the pages --------------------------------------
// Decimal digits with "," between thousands ("1234567" → "1,234,567"); a
// leading "-" is kept. Text that is not digits is returned unchanged.
std::string group_thousands(std::string_view digits);
// A micro-VORTAN amount (a text of ASCII digits, any length) in VORTAN:
// whole part grouped, then "." and the six-digit remainder without trailing
// zeros when it is not zero ("1234567890" → "1,234.56789", "500" →
// "0.0005"). Anything but digits gives NO_VALUE.
std::string micro_vortan_display(std::string_view digits);
// The badge text of a balance source's value: a micro-VORTAN object, an
// integer grouped, else NO_VALUE.
std::string balance_text(const zeledge::Json& value);
// Today's local calendar date as a day count, 1 January of year 1 = day 1.
std::int64_t local_day_number();
// The day count of a civil date (1 March 2026 → 739676).
std::int64_t day_number(int year, unsigned month, unsigned day);

}  // namespace kavzeledge
