/*
 * Answers a question from a fixed base of entries by counting the words they share. load_faq_base
 * parses the packaged text and faq_base_from checks it whole, so a malformed base stops
 * construction of an agent that loads it. ask then ranks the base, takes the top entry as the
 * answer and the next few as related, and hands them to synthesize; a question with no usable
 * words or no match gets a clarifying reply through _advise instead.
 */
#include "kavzeledge/faq.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "kavzeledge/operational_curriculum.h"
#include "kavzeledge/words.h"
#include "platform/package_data.h"
#include "zeledge/text.h"

namespace kavzeledge {

using zeledge::Json;

namespace {

constexpr std::size_t RELATED = 3;

// The base's ids, in order: each group and its size.
constexpr std::pair<const char*, int> FAQ_GROUPS[] = {{"start", 8},   {"agents", 10}, {"deals", 10}, {"trust", 8},
                                                      {"chamber", 3}, {"score", 5},   {"daily", 6}};

// Builds the ids in base order with two-digit numbers: "start-01" to "start-08", then "agents-01"
// to "agents-10", 50 in all. Adding an entry to the base means raising its group's size here too.
std::vector<std::string> expected_ids() {
  std::vector<std::string> out;
  for (const auto& [group, count] : FAQ_GROUPS) {
    for (int k = 1; k <= count; ++k) {
      out.push_back(std::string(group) + "-" + (k < 10 ? "0" : "") + std::to_string(k));
    }
  }
  return out;
}

// Never returns, so code after a failed check can rely on what was checked, and load_faq_base
// cannot go on with an unparsed document.
[[noreturn]] void invalid(const std::string& detail) {
  throw zeledge::CodedError(FAQ_BASE_INVALID, detail);
}

// The search resumes where the number was put in; digits cannot form the placeholder again, so the
// loop ends.
std::string with_window(std::string text) {
  const std::string placeholder = "{DECISION_WINDOW_HOURS}";
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
    text.replace(at, placeholder.size(), std::to_string(DECISION_WINDOW_HOURS));
  }
  return text;
}

// The prefix is looked for before blanks are stripped, so it counts only at the very start: "faq:
// deal score" becomes "deal score". Text shorter than four characters is fine for substr.
std::string query_text(const std::string& question) {
  std::string_view text = question;
  if (text.substr(0, 4) == "faq:") {
    text.remove_prefix(4);
  }
  return std::string(zeledge::strip_space(text));
}

// Both sides are sets, so a word repeated in a question or an entry counts once.
std::size_t common(const std::set<std::string>& query, const std::set<std::string>& words) {
  std::size_t n = 0;
  for (const std::string& w : query) {
    n += words.count(w);
  }
  return n;
}

}  // namespace

// Applied to questions only. Entries need no such filter, because the score counts only words that
// the question still has.
const std::set<std::string>& faq_stop_words() {
  static const std::set<std::string> words = {
      "\xc5\xa1to", "za\xc5\xa1to", "and",  "are",  "can",  "for",  "how",  "ima",  "moj",  "our",
      "sta",        "the",          "tko",  "who",  "why",  "you",  "does", "gdje", "kako", "koji",
      "moja",       "that",         "this", "what", "when", "will", "with", "your", "where"};
  return words;
}

std::vector<FaqEntry> faq_base_from(const Json& doc) {
  // The size test together with the two contains tests refuses any extra field, not just a missing
  // one.
  if (!doc.is_object() || doc.size() != 2 || !doc.contains("schema_v") || doc["schema_v"] != FAQ_BASE_SCHEMA ||
      !doc.contains("entries") || !doc["entries"].is_array()) {
    invalid("the FAQ base is not a " + std::string(FAQ_BASE_SCHEMA) + " document");
  }
  const std::vector<std::string> ids = expected_ids();
  const Json& entries = doc["entries"];
  // Must precede the loop, which uses ids[k] for each entry.
  if (entries.size() != ids.size()) {
    invalid("the FAQ base holds " + std::to_string(entries.size()) + " entries, not " + std::to_string(ids.size()));
  }
  std::vector<FaqEntry> out;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const Json& e = entries[k];
    if (!e.is_object() || e.size() != 3 || !e.contains("id") || !e.contains("q") || !e.contains("a") ||
        !e["id"].is_string() || !e["q"].is_string() || !e["a"].is_string()) {
      invalid("FAQ entry " + std::to_string(k) + " is not {id, q, a} of texts");
    }
    // Position matters as well as name: entry 8, counted from 0, has to be "agents-01". This also
    // rules out duplicate ids, which the lookup in ask depends on.
    if (e["id"] != ids[k]) {
      invalid("FAQ entry " + std::to_string(k) + " should be " + ids[k]);
    }
    if (zeledge::strip_space(e["q"].get_ref<const std::string&>()).empty() ||
        zeledge::strip_space(e["a"].get_ref<const std::string&>()).empty()) {
      invalid("FAQ entry " + ids[k] + " is blank");
    }
    // The decision window is filled into the answer only; a placeholder in a question would stay
    // as written.
    out.push_back({ids[k], e["q"].get<std::string>(), with_window(e["a"].get<std::string>())});
  }
  return out;
}

std::vector<FaqEntry> load_faq_base() {
  std::string text = platform::read_package_data(PACKAGE_DATA, FAQ_BASE_FILE);
  Json doc;
  // A parse failure gets the same error code as a wrong shape, while a failure to read the package
  // data, outside the try, passes through unchanged.
  try {
    doc = zeledge::parse_json(text, zeledge::ParseOptions{.unique_names = true, .overflowing_floats = false});
  } catch (const zeledge::JsonParseError& e) {
    invalid(std::string("the FAQ base is not JSON: ") + e.what());
  }
  return faq_base_from(doc);
}

std::vector<std::pair<std::string, int>> faq_ranking(const std::vector<FaqEntry>& base, const std::string& question) {
  std::set<std::string> query = word_set(query_text(question), faq_stop_words());
  std::vector<std::pair<std::string, int>> out;
  if (query.empty()) {
    return out;
  }
  for (const FaqEntry& e : base) {
    // A word in the entry's question weighs 3 and in its answer 1. For a query of "pilot" and
    // "budget", an entry with "pilot" in its question and both words in its answer scores 3 + 2 =
    // 5.
    int score = static_cast<int>(3 * common(query, word_set(e.q, {})) + common(query, word_set(e.a, {})));
    if (score > 0) {
      out.emplace_back(e.id, score);
    }
  }
  // Equal scores fall back to the id, in alphabetical order and not base order, so the same
  // question gives the same ranking each time.
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
    return x.second != y.second ? x.second > y.second : x.first < y.first;
  });
  return out;
}

FaqAgent::FaqAgent(AgentContext context, std::optional<ModelProfile> profile)
    : FaqAgent(std::move(context), load_faq_base(), std::move(profile)) {}

// Takes the base as given, without the checks of faq_base_from; its ids should be unique, since
// ask looks entries up by id.
FaqAgent::FaqAgent(AgentContext context, std::vector<FaqEntry> base, std::optional<ModelProfile> profile)
    : KavAdvisor(std::move(context), std::move(profile)), base_(std::move(base)) {}

Json FaqAgent::capabilities() const {
  Json out = Json::array();
  out.push_back({{"question", "faq: <anything about the program, in your own words>"},
                 {"returns", "the best matching answer plus related questions, each with its entry id"}});
  return out;
}

Json FaqAgent::ask(const std::string& question, const Json&) {
  // Tested apart from the ranking, which is empty both when no words are left and when nothing
  // matches; the two cases get different replies.
  if (word_set(query_text(question), faq_stop_words()).empty()) {
    return _advise({{"clarify", FAQ_CLARIFY}});
  }
  std::vector<std::pair<std::string, int>> ranking = faq_ranking(base_, question);
  if (ranking.empty()) {
    std::string known;
    for (std::size_t k = 0; k < 3 && k < base_.size(); ++k) {
      known += (k ? ", " : "") + base_[k].q;
    }
    return _advise({{"clarify", "Nothing in the base matches that. I know questions like: " + known +
                                    " \xe2\x80\x94 or ask learn-guide for a walkthrough."}});
  }
  // Dereferences without a check for the end: the ids come from a ranking of this same base_, so
  // the entry is found.
  auto entry = [this](const std::string& id) -> const FaqEntry& {
    return *std::find_if(base_.begin(), base_.end(), [&](const FaqEntry& e) { return e.id == id; });
  };
  const FaqEntry& best = entry(ranking[0].first);
  Json related = Json::array();
  // Starts at 1 because rank 0 is the answer itself. Six matches give three related entries, a
  // single match gives an empty array.
  for (std::size_t k = 1; k < ranking.size() && k <= RELATED; ++k) {
    const FaqEntry& e = entry(ranking[k].first);
    related.push_back({{"id", e.id}, {"q", e.q}});
  }
  Json deterministic = Json::object();
  deterministic["id"] = best.id;
  deterministic["question"] = best.q;
  deterministic["answer"] = best.a;
  deterministic["related"] = related;

  // Repeats the chosen entry's fields beside the question as typed, any "faq:" prefix included.
  // None of those fields is called "asked", so the copy does not overwrite it.
  Json user = Json::object();
  user["asked"] = question;
  for (const auto& [field, value] : deterministic.items()) {
    user[field] = value;
  }
  return synthesize(FAQ_SYSTEM, text_form(user), deterministic);
}

}  // namespace kavzeledge
