/*
 * Builds the agents, clients and data sources of one configuration, hands them to the studio, and
 * then serves passes that gather pending intents for the steward. The remote sources made by the
 * fetch helpers are closures that send their request when called, not while the runtime is built.
 * The constructor's order matters: paths depend on the final data directory, and the studio
 * receives its sources once agents, accounting and rail edge exist. A switch builds a whole new
 * runtime and carries over the data directory and the edge process.
 */
#include "kavzeledge/runtime.h"
#include "kavzeledge/kav_agent.h"
#include "kavzeledge/rail_edge.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string_view>
#include <utility>

#include "kavzeledge/accounting.h"
#include "kavzeledge/edge_process.h"
#include "kavzeledge/faq.h"
#include "kavzeledge/hackathon.h"
#include "kavzeledge/haldek.h"
#include "kavzeledge/learn_guide.h"
#include "kavzeledge/policy.h"
#include "kavzeledge/propagation.h"
#include "kavzeledge/register_kav.h"
#include "kavzeledge/studio_core.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/http.h"
#include "platform/web.h"

namespace kavzeledge {

using zeledge::Json;

namespace {

// Removes one slash at most: "a//" becomes "a/".
std::string without_trailing_slash(std::string url) {
  if (!url.empty() && url.back() == '/') {
    url.pop_back();
  }
  return url;
}

// An empty dir gives the bare name, which is then relative to the working directory.
std::string joined(const std::string& dir, const char* name) {
  if (dir.empty() || dir.back() == '/') {
    return dir + name;
  }
  return dir + "/" + name;
}

// The rows of an answer: its member `key` when it is an object, else the
// answer; anything but a list gives none.
const Json& rows_of(const Json& answer, const char* key) {
  // Static, so that a reference to it outlives the call. The other results point into the answer
  // and are valid only as long as it is.
  static const Json none = Json::array();
  const Json* rows = &answer;
  if (answer.is_object()) {
    auto it = answer.find(key);
    rows = it == answer.end() ? &none : &*it;
  }
  return rows->is_array() ? *rows : none;
}

// The first of names whose value is present and not empty, as text.
std::string first_text(const Json& row, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string value = text_field(row, name);
    if (!value.empty()) {
      return value;
    }
  }
  return {};
}

// One GET of url, its answer parsed; every failure is a FetchError naming
// source.
Json get_json(const std::string& source, const std::string& url, std::chrono::milliseconds timeout) {
  platform::http::ClientOptions options;
  options.timeout = timeout;
  platform::http::Response response;
  try {
    response = platform::http::get(url, {}, options);
  } catch (const platform::http::HttpError& e) {
    throw FetchError(fetch_codes::UNREACHABLE, source + ": " + e.what());
  } catch (const std::invalid_argument& e) {
    throw FetchError(fetch_codes::UNREACHABLE, source + ": " + e.what());
  }
  // Tested before the body is parsed, so an error page in JSON is never taken for data. A 204
  // passes here, but its empty body then fails as not JSON.
  if (response.status < 200 || response.status > 299) {
    throw FetchError(fetch_codes::REFUSED, source + ": HTTP " + std::to_string(response.status));
  }
  try {
    return zeledge::parse_json(response.body);
  } catch (const zeledge::Error&) {
    throw FetchError(fetch_codes::ANSWER_INVALID, source + ": the answer is not JSON");
  }
}

Fetch reshaping_fetch(std::string source, std::string url, std::chrono::milliseconds timeout,
                      Json (*reshape)(const Json&)) {
  // The strings are held by value because the closure outlives this call.
  return [source = std::move(source), url = std::move(url), timeout, reshape] {
    return reshape(get_json(source, url, timeout));
  };
}

Json decision_rows_json(const std::vector<DecisionRow>& rows) {
  Json out = Json::array();
  for (const DecisionRow& row : rows) {
    Json item = Json::object();
    item["name"] = row.name;
    item["decision"] = row.decision;
    item["amount"] = row.amount;
    item["counterparty_status"] = row.counterparty_status;
    out.push_back(std::move(item));
  }
  return out;
}

double uniform_draw() {
  // Seeded from the system's random source: two sidecars started together
  // must not poll in step.
  thread_local std::mt19937_64 engine([] {
    std::string seed = platform::random_bytes(8);
    std::uint64_t value = 0;
    for (unsigned char c : seed) {
      // Shifts the bytes in from the left: 0x01 then 0x02 gives 0x0102. Reading them as unsigned
      // char keeps high bytes from being sign-extended over the earlier ones.
      value = (value << 8) | c;
    }
    return value;
  }());
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

// ---- reshaping ----------------------------------------------------------------

Json booth_rows(const Json& answer) {
  Json out = Json::array();
  for (const Json& row : rows_of(answer, "booths")) {
    if (!row.is_object()) {
      continue;
    }
    Json booth = Json::object();
    // The first name with a non-empty text wins; a row with neither keeps an empty text and is not
    // dropped.
    booth["participant_id"] = first_text(row, {"participant_id", "participant"});
    booth["offer"] = first_text(row, {"offer", "offering"});
    booth["need"] = first_text(row, {"need", "seeking"});
    out.push_back(std::move(booth));
  }
  return out;
}

Json book_rows(const Json& answer) {
  Json out = Json::array();
  for (const Json& row : rows_of(answer, "records")) {
    if (row.is_object()) {
      // Records pass through whole, with whatever fields they carry.
      out.push_back(row);
    }
  }
  return out;
}

Json course_of(const Json& answer) {
  // A title and at least one of the two URLs are needed; otherwise the answer is null, meaning no
  // course.
  if (!answer.is_object() || text_field(answer, "title").empty() ||
      (text_field(answer, "video_url").empty() && text_field(answer, "embed_url").empty())) {
    return nullptr;
  }
  Json course = Json::object();
  for (const char* name : {"title", "blurb", "video_url", "embed_url", "lesson_url"}) {
    course[name] = text_field(answer, name);
  }
  return course;
}

Json promo_rows(const Json& answer) {
  Json out = Json::array();
  for (const Json& row : rows_of(answer, "promos")) {
    if (!row.is_object()) {
      continue;
    }
    auto cls = row.find("provenance_class");
    // A row that is not expressly marked promotional is left out, as is one without a title or
    // giver, so nothing of another class is shown as a promotion.
    if (cls == row.end() || !cls->is_string() || cls->get_ref<const std::string&>() != PROMOTIONAL ||
        text_field(row, "title").empty() || text_field(row, "giver").empty()) {
      continue;
    }
    Json promo = Json::object();
    for (const char* name : {"giver", "title", "blurb", "claim_url", "offer_ref", "valid_until"}) {
      // Only the named fields are carried over; others in the row are lost here.
      promo[name] = text_field(row, name);
    }
    out.push_back(std::move(promo));
  }
  return out;
}

Json balance_of(const Json& answer) {
  if (!answer.is_object()) {
    return nullptr;
  }
  auto it = answer.find("balance");
  // A balance of 12.0 or "12" gives null, so a caller can tell an unusable answer from a balance
  // of 0.
  if (it == answer.end() || !it->is_number_integer()) {
    return nullptr;
  }
  return *it;
}

std::string balance_url(const std::string& vortan_url, const std::string& member_id) {
  // Encoding the member id keeps a slash or question mark in it from changing the path.
  return without_trailing_slash(vortan_url) + BALANCES_PATH + platform::web::percent_encode(member_id);
}

// ---- fetchers --------------------------------------------------------------------

Fetch booth_fetch(const std::string& url, std::chrono::milliseconds timeout) {
  return reshaping_fetch("booth surface", url, timeout, booth_rows);
}

Fetch book_fetch(const std::string& url, std::chrono::milliseconds timeout) {
  return reshaping_fetch("book", url, timeout, book_rows);
}

Fetch course_fetch(const std::string& url, std::chrono::milliseconds timeout) {
  return reshaping_fetch("daily course", url, timeout, course_of);
}

Fetch promo_fetch(const std::string& url, std::chrono::milliseconds timeout) {
  return reshaping_fetch("promotions", url, timeout, promo_rows);
}

Fetch balance_fetch(const std::string& vortan_url, const std::string& member_id, std::chrono::milliseconds timeout) {
  return reshaping_fetch("wallet balance", balance_url(vortan_url, member_id), timeout, balance_of);
}

// ---- seams -------------------------------------------------------------------------

KavAgentBuilder kav_agent_builder() {
  return kav_agent;
}

RailEdgeBuilder rail_edge_builder() {
  return [](const std::string& data_dir, const std::string& member_id) -> std::shared_ptr<RailEdge> {
    return RailEdge::from_dir(data_dir, member_id);
  };
}

// ---- assembly ------------------------------------------------------------------------

Runtime::Runtime(Config config, RuntimeOptions options) : config_(std::move(config)) {
  // Comes before any path is derived from the configuration. A switch of runtimes relies on it to
  // keep the current directory whatever the new configuration says.
  if (!options.data_dir.empty()) {
    config_.data_dir = options.data_dir;
  }
  const std::string& data_dir = config_.data_dir;
  // With both set, it would be unclear which balance to show. The refusal comes before anything is
  // created on disk.
  if (!config_.accounting_url.empty() && !config_.vortan_url.empty()) {
    throw ConfigError(runtime_codes::MULTIPLE_BALANCE_SOURCES);
  }

  edge_process_ = std::move(options.edge_process);
  if (!data_dir.empty() && !platform::file_exists(data_dir)) {
    platform::make_dirs(data_dir);
  }
  // Loaded once and given to the agents built here, so a profile saved later does not reach them
  // through this variable.
  std::optional<ModelProfile> profile = load_profile(config_.profile_path());
  AgentContext context = desktop_context(config_.member_id);

  agents_[LearnGuide::NAME] = std::make_shared<LearnGuide>(context, profile);
  agents_[FaqAgent::NAME] = std::make_shared<FaqAgent>(context, profile);

  // An injected transport is enough to ask for this agent, even without a configured URL.
  if (options.foundry_transport || !config_.foundry_mcp_url.empty()) {
    KavAgentBuilder build = options.kav_agent ? options.kav_agent : kav_agent_builder();
    if (!build) {
      throw ConfigError(runtime_codes::DOCTRINE_UNAVAILABLE);
    }
    std::shared_ptr<EdgeAgent> kav = build(config_, context, profile, options.foundry_transport);
    // A builder may return null, and the runtime then goes on without this agent. Otherwise the
    // agent is stored under the name it reports, replacing an earlier one of that name.
    if (kav) {
      std::string name = kav->name();
      agents_[name] = std::move(kav);
    }
  }

  // An injected fetch takes precedence over the configured URL; with neither, there is no market
  // scout.
  BoothFetch booths = std::move(options.booth_fetch);
  if (!booths && !config_.booth_surface_url.empty()) {
    booths = booth_fetch(config_.booth_surface_url);
  }
  if (booths) {
    agents_[MarketScout::NAME] = std::make_shared<MarketScout>(context, booths, config_.member_id, profile);
  }

  register_client_ = std::move(options.register_client);
  // When neither a client nor a URL is given, the pointer stays null and a pass uses the local
  // inbox alone.
  if (!register_client_ && !config_.register_kav_mcp_url.empty()) {
    register_client_ =
        std::make_shared<RegisterKavClient>(http_mcp_transport(config_.register_kav_mcp_url), config_.member_id);
  }

  steward_ =
      std::make_unique<Steward>(config_.steward_state_path(), std::vector<Sink>{file_sink(config_.notices_path())});

  if (!config_.accounting_url.empty()) {
    std::shared_ptr<DeviceWallet> wallet = std::move(options.wallet);
    // The wallet in the data directory is opened only when accounting is configured and no wallet
    // was injected.
    if (!wallet) {
      wallet = HackathonClient::open(data_dir);
    }
    accounting_ = std::make_shared<AccountingClient>(std::move(wallet), config_.member_id, config_.accounting_url);
  }

  // The presence of this entry in the data directory switches the rail edge on. An exception from
  // the builder ends construction, so the runtime does not start without an edge that the
  // directory calls for.
  if (platform::entry_exists(joined(data_dir, RAIL_EDGE_FILE))) {
    RailEdgeBuilder build = options.rail_edge ? options.rail_edge : rail_edge_builder();
    if (!build) {
      throw ConfigError(runtime_codes::RAIL_EDGE_UNAVAILABLE);
    }
    rail_edge_ = build(data_dir, config_.member_id);
  }

  propagation_path_ = joined(data_dir, PROPAGATION_FILE);
  StudioSources sources;
  // This is a copy, so an agent added to agents_ after this point would not reach the studio
  // through it.
  sources.agents = agents_;
  sources.profile_path = config_.profile_path();
  sources.notices_path = config_.notices_path();
  sources.member_label = config_.member_id;
  sources.rail_edge = rail_edge_;
  sources.zoderid_web_url = config_.zoderid_web_url;
  if (accounting_) {
    // The closure holds its own shared pointer rather than this, so the client stays alive for as
    // long as the studio can call it.
    sources.vortan_balance = [accounting = accounting_] { return accounting->balance(); };
  } else if (!config_.vortan_url.empty()) {
    sources.vortan_balance = balance_fetch(config_.vortan_url, config_.member_id);
  }
  // The edge process takes precedence over a configured book URL.
  if (edge_process_) {
    sources.book_fetch = [edge = edge_process_] { return edge->book(); };
  } else if (!config_.book_url.empty()) {
    sources.book_fetch = book_fetch(config_.book_url);
  }
  if (!config_.daily_course_url.empty()) {
    sources.course_fetch = course_fetch(config_.daily_course_url);
  }
  if (!config_.promo_feed_url.empty()) {
    sources.promo_fetch = promo_fetch(config_.promo_feed_url);
  }
  if (!config_.haldek_url.empty()) {
    std::optional<std::string> token;
    if (!config_.haldek_token_file.empty()) {
      // The configured file name itself is handed over; the file is not read here.
      token = config_.haldek_token_file;
    }
    DecisionsFetcher decisions = decisions_fetch(config_.haldek_url, token);
    sources.haldek_fetch = [decisions = std::move(decisions)] { return decision_rows_json(decisions()); };
  }
  sources.rail_dir = joined(data_dir, RAIL_DIR);
  // The temporary string lives until the end of the full expression, long enough for joined to
  // copy its characters.
  sources.chamber_bind_path = joined(data_dir, std::string(DEVICE_BIND_RECEIPT_FILE).c_str());
  if (!config_.chamber_read_url.empty()) {
    sources.chamber_fetch = kavzeledge::chamber_fetch(config_.chamber_read_url);
  }
  sources.wallet_dir = joined(data_dir, WALLET_DIR);
  sources.propagation_path = propagation_path_;
  sources.accounting = accounting_;
  // The sources are moved away here, so every field has to be set above this line.
  studio_ = std::make_shared<StudioCore>(std::move(sources));

  if (!config_.chamber_read_url.empty()) {
    // A fetch for the passes themselves, apart from the one given to the studio.
    chamber_fetch_ = kavzeledge::chamber_fetch(config_.chamber_read_url);
  }
}

Runtime::~Runtime() = default;

std::vector<Notice> Runtime::tick() const {
  // Held for the whole pass, network calls included, so two callers cannot notify from the same
  // steward at once; a slow register makes the second caller wait.
  std::lock_guard<std::mutex> lock(pass_mu_);
  // Read first so that the inbox's copy wins when duplicates are dropped below. It stands outside
  // the try blocks, so a failure here ends the pass.
  std::vector<PendingIntent> intents = local_pending(config_.local_pending_path());
  if (register_client_) {
    try {
      std::vector<PendingIntent> remote = register_client_->pending_intents();
      intents.insert(intents.end(), remote.begin(), remote.end());
    } catch (const std::exception&) {
      // A dead register never holds back the owner's own inbox.
    }
  }
  if (chamber_fetch_) {
    try {
      // Opened inside the try block, so a journal that cannot be opened does not hold back the
      // notices either.
      PropagationJournal journal(propagation_path_);
      pull_chamber_decisions(chamber_fetch_, config_.member_id, journal, node_time_text());
    } catch (const std::exception&) {
      // The pull is a measurement; the next pass tries again.
    }
  }
  // An intent both sources know is handed over once, as the inbox has it:
  // a second copy would be tried again in the same pass when every sink
  // failed for the first.
  std::vector<PendingIntent> once;
  std::set<std::string> seen;
  for (PendingIntent& intent : intents) {
    // insert reports true only for an id not met before. An inbox of a, b and a register of b, c
    // give a, b, c, with b taken from the inbox.
    if (seen.insert(intent.intent_id).second) {
      once.push_back(std::move(intent));
    }
  }
  return steward_->notify_pending(once);
}

double Runtime::next_delay(const std::function<double()>& draw) const {
  // A supplied draw is expected to give a share from 0 to 1, as it is not clamped. With 300 poll
  // seconds, 60 jitter seconds and a share of 0.5 the delay is 330.
  double share = draw ? draw() : uniform_draw();
  return static_cast<double>(config_.poll_seconds) + share * static_cast<double>(config_.jitter_seconds);
}

std::shared_ptr<const Runtime> switch_runtime(RuntimeHolder& holder, Config config, RuntimeOptions options) {
  return holder.update([&](const std::shared_ptr<const Runtime>& current) {
    // The first runtime has no predecessor and keeps the options as given. Later ones share the
    // running edge process instead of the one in the options.
    if (current) {
      options.data_dir = current->config().data_dir;
      options.edge_process = current->edge_process();
    }
    // Both arguments are moved from, so the callback can serve one run only. If the constructor
    // throws, no new runtime is returned to the holder.
    return std::make_shared<const Runtime>(std::move(config), std::move(options));
  });
}

}  // namespace kavzeledge
