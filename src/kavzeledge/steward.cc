/*
 * Finds intents that still await the owner and raises a notice for each through a list of sinks.
 * local_pending reduces a JSON-lines log to such a list, and Steward::notify_pending hands the
 * unmarked ones to the sinks. An intent is marked once a sink accepts it, in memory and in the
 * state file the constructor reads back, so a restart does not repeat a delivered notice.
 */
#include "kavzeledge/steward.h"

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "kavzeledge/policy.h"
#include "platform/http.h"
#include "platform/json_lines.h"
#include "platform/url.h"

namespace kavzeledge {

namespace {

using zeledge::Json;

std::optional<Json> parse_object(const std::string& line) {
  try {
    Json value = zeledge::parse_json(line);
    if (value.is_object()) {
      return value;
    }
  } catch (const zeledge::Error&) {
  }
  return std::nullopt;
}

// The row's "intent_id" when it is a non-empty text.
std::string intent_id_of(const Json& row) {
  auto it = row.find("intent_id");
  if (it == row.end() || !it->is_string()) {
    return "";
  }
  return it->get<std::string>();
}

bool is_local_webhook(const std::string& address) {
  auto url = platform::url::parse_url(address);
  if (!url || url->scheme != "http" || !url->authority || url->authority->user) {
    return false;
  }
  const std::string& host = url->authority->host;
  return host == "127.0.0.1" || host == "localhost";
}

}  // namespace

Json notice_json(const Notice& notice) {
  Json out = Json::object();
  out["counterparty"] = notice.counterparty;
  out["deadline"] = notice.deadline;
  out["intent_id"] = notice.intent_id;
  out["kind"] = NOTICE_KIND;
  out["offer_ref"] = notice.offer_ref;
  out["sink_failures"] = notice.sink_failures;
  return out;
}

std::string notice_line(const Notice& notice) {
  return zeledge::compact_sorted(notice_json(notice));
}

Sink file_sink(const std::string& path) {
  return [path](const Notice& notice) {
    platform::JsonLinesWriter writer(path);
    writer.append(notice_line(notice));
  };
}

// The address is checked once, when the sink is built, so a refused one throws before any notice
// is handled.
Sink webhook_sink(const std::string& address) {
  if (!is_local_webhook(address)) {
    throw StewardError(WEBHOOK_MUST_BE_LOCAL);
  }
  return [address](const Notice& notice) {
    platform::http::ClientOptions options;
    options.timeout = std::chrono::milliseconds(WEBHOOK_TIMEOUT_MS);
    auto response = platform::http::post_json(address, notice_line(notice), {}, options);
    // Throwing is how a sink reports failure: a 500 becomes WEBHOOK_STATUS_500, which
    // notify_pending counts.
    if (response.status < 200 || response.status > 299) {
      throw StewardError("WEBHOOK_STATUS_" + std::to_string(response.status));
    }
  };
}

Steward::Steward(std::string state_path, std::vector<Sink> sinks)
    : state_path_(std::move(state_path)), sinks_(std::move(sinks)) {
  if (sinks_.empty()) {
    throw StewardError(AT_LEAST_ONE_SINK);
  }
  platform::read_json_lines(state_path_, [this](const std::string& line) {
    if (auto row = parse_object(line)) {
      if (std::string id = intent_id_of(*row); !id.empty()) {
        marked_.insert(std::move(id));
      }
    }
  });
}

void Steward::mark(const std::string& intent_id) {
  // Memory comes first, so the mark holds in this object even if the append throws.
  marked_.insert(intent_id);
  Json line = Json::object();
  line["intent_id"] = intent_id;
  platform::JsonLinesWriter writer(state_path_);
  writer.append(zeledge::dumps(line));
}

std::vector<Notice> Steward::notify_pending(const std::vector<PendingIntent>& intents) {
  std::vector<Notice> raised;
  std::set<std::string> tried;
  std::size_t handed = 0;
  for (const PendingIntent& intent : intents) {
    // The tried set catches a duplicate whose first attempt failed in every sink, since such an
    // intent is not marked.
    if (intent.intent_id.empty() || is_marked(intent.intent_id) || !tried.insert(intent.intent_id).second) {
      continue;
    }
    // The cap counts attempts, not deliveries, and skipped intents do not use it up.
    if (handed == MAX_NOTICES_PER_PASS) {
      break;
    }
    ++handed;
    // If the first and third of three sinks throw, the second sees sink_failures 1 and the
    // returned notice carries 2.
    Notice notice{intent.intent_id, intent.offer_ref, intent.counterparty, intent.deadline, 0};
    bool delivered = false;
    for (const Sink& sink : sinks_) {
      try {
        sink(notice);
        delivered = true;
      } catch (...) {
        // A sink never blocks the others; its failure is counted in the
        // notice the later sinks see.
        ++notice.sink_failures;
      }
    }
    // One success is enough, and a sink that failed is not retried for this intent; with none, a
    // later call tries again.
    if (delivered) {
      mark(intent.intent_id);
      raised.push_back(std::move(notice));
    }
  }
  return raised;
}

std::vector<PendingIntent> local_pending(const std::string& path) {
  std::vector<std::string> order;
  std::map<std::string, Json> last;
  platform::read_json_lines(path, [&](const std::string& line) {
    auto row = parse_object(line);
    if (!row) {
      return;
    }
    std::string id = intent_id_of(*row);
    if (id.empty()) {
      return;
    }
    // A later row replaces the earlier one whole, without merging fields, but the id keeps its
    // first place: rows A, B, A give A, B with A's last content.
    auto [it, fresh] = last.insert_or_assign(id, std::move(*row));
    if (fresh) {
      order.push_back(std::move(id));
    }
  });
  std::vector<PendingIntent> pending;
  for (const std::string& id : order) {
    const Json& row = last.at(id);
    // A row without a state counts as awaiting the owner.
    std::string state = row.contains("state") ? text_of(row.at("state")) : AWAITING_OWNER;
    if (state != AWAITING_OWNER) {
      continue;
    }
    std::string deadline = text_field(row, "deadline");
    if (deadline.empty()) {
      deadline = deadline_from(text_field(row, "created_at"));
    }
    pending.push_back({id, text_field(row, "offer_ref"), text_field(row, "counterparty"), std::move(deadline)});
  }
  return pending;
}

}  // namespace kavzeledge
