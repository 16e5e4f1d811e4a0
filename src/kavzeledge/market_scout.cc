/*
 * Answers a marketplace question in one pass: the question's keywords pick an intent, the intent
 * says which field of my booth is compared with which field of the others, and shared words become
 * the score. `ask` drives it all: it fetches the booths, settles on the search text, collects
 * matches, sorts and cuts them, and only then asks for a synthesis. A question with no intent, no
 * search text or no match ends early with a clarification, and a failed fetch ends in a refusal.
 * No state changes between questions.
 */
#include "kavzeledge/market_scout.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "kavzeledge/words.h"
#include "zeledge/text.h"

namespace kavzeledge {

using zeledge::Json;

namespace {

// One row of the routing table: the words that select it, the field read from other booths, the
// field read from mine, and the noun used in the example sentence. Suppliers pair their "offer"
// with my "need", buyers the reverse, and competitors compare "offer" with "offer".
struct Intent {
  std::vector<const char*> keywords;
  const char* their_field;
  const char* my_field;
  const char* noun;
};

// Tried in this order; the first with a keyword in the question wins.
const std::vector<Intent>& intents() {
  // Keywords must be written in lower case, since the question is lowered before the comparison.
  // The table is static, so the pointer `intent_of` hands out stays valid after the call.
  static const std::vector<Intent> table = {
      {{"supplier", "seller", "dobavlja\xc4\x8d", "scout sellers"}, "offer", "need", "suppliers"},
      {{"buyer", "customer", "kupc", "kupac", "scout buyers"}, "need", "offer", "buyers"},
      {{"competitor", "konkurent", "konkurencij"}, "offer", "offer", "competitors"},
  };
  return table;
}

const Intent* intent_of(const std::string& question) {
  std::string lowered = lower_utf8(question);
  for (const Intent& intent : intents()) {
    for (const char* keyword : intent.keywords) {
      // A substring test, so the singular "supplier" also catches "suppliers". A question naming
      // both suppliers and buyers goes to suppliers, the earlier row.
      if (lowered.find(keyword) != std::string::npos) {
        return &intent;
      }
    }
  }
  return nullptr;
}

// Treats a booth that is no object, and a field that is absent or not a string, as empty text. One
// malformed booth therefore drops out of the search instead of failing the whole question.
std::string field_text(const Json& booth, const char* field) {
  if (!booth.is_object() || !booth.contains(field) || !booth[field].is_string()) {
    return {};
  }
  return booth[field].get<std::string>();
}

// Changes the bytes a to z alone, so multi-byte UTF-8 text passes through intact; "offer" becomes
// "OFFER" for display.
std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

// One matching booth before it is turned into JSON; `evidence` holds the full field text, not just
// the shared words.
struct Recommendation {
  std::string participant_id;
  std::vector<std::string> matched;
  std::string evidence;
};

}  // namespace

const std::set<std::string>& scout_stop_words() {
  static const std::set<std::string> words = {"and", "das", "der",  "die",  "for", "les",
                                              "the", "und", "koja", "koji", "with"};
  return words;
}

MarketScout::MarketScout(AgentContext context, BoothFetch fetch_booths, std::string my_participant_id,
                         std::optional<ModelProfile> profile, int top_n)
    : KavAdvisor(std::move(context), std::move(profile)),
      fetch_booths_(std::move(fetch_booths)),
      my_participant_id_(std::move(my_participant_id)),
      top_n_(top_n) {}

Json MarketScout::capabilities() const {
  // Starting from an explicit array makes each pushed brace list one element, an object with
  // "question" and "returns".
  Json out = Json::array();
  out.push_back(
      {{"question", "search suppliers[: what I need]"},
       {"returns",
        "booths whose OFFER matches \xe2\x80\x94 my booth NEED is used unless I say otherwise; cited evidence "
        "on every match"}});
  out.push_back({{"question", "search buyers[: what I offer]"},
                 {"returns", "booths whose NEED matches my offer; cited evidence"}});
  out.push_back({{"question", "search competitors[: what I offer]"},
                 {"returns", "booths OFFERING the same things I offer; cited evidence"}});
  return out;
}

Json MarketScout::ask(const std::string& question, const Json&) {
  const Intent* intent = intent_of(question);
  if (intent == nullptr) {
    return _advise({{"clarify", SCOUT_CLARIFY}});
  }
  std::size_t colon = question.find(':');
  // Cut at the first colon, so "search buyers: a: b" searches for "a: b". A missing colon and
  // nothing but spaces after it both give empty text, which selects the short form below.
  std::string mine = colon == std::string::npos ? "" : std::string(zeledge::strip_space(question.substr(colon + 1)));

  Json booths;
  try {
    // A missing source, a throwing source and a result that is not an array all meet in the same
    // handler and become one kind of refusal.
    booths = fetch_booths_ ? fetch_booths_() : throw std::runtime_error("no booth source");
    if (!booths.is_array()) {
      throw std::runtime_error("the booth list is not a list");
    }
  } catch (const std::exception& e) {
    return _refuse(SCOUT_UNAVAILABLE + std::string(e.what()));
  }

  std::optional<std::string> assumed;
  if (mine.empty()) {
    // Several booths under my id: the first is mine.
    for (const Json& booth : booths) {
      // An empty own id must not match booths that lack an id, hence the first test. The search
      // stops at the first booth of mine even when its field is blank, which then leads to the
      // clarification.
      if (!my_participant_id_.empty() && field_text(booth, "participant_id") == my_participant_id_) {
        mine = std::string(zeledge::strip_space(field_text(booth, intent->my_field)));
        break;
      }
    }
    std::string field = upper_ascii(intent->my_field);
    if (mine.empty()) {
      return _advise({{"clarify", "Tell me exactly what to look for \xe2\x80\x94 your booth has no " + field +
                                      " yet. For example: 'search " + intent->noun +
                                      ": <describe it>'. You can also fill your booth on the program site and the "
                                      "short form will work."}});
    }
    // Kept so that the answer, with or without matches, tells the owner which text was searched
    // when they gave none.
    assumed = "used your booth " + field + ": '" + mine +
              "' \xe2\x80\x94 say 'search \xe2\x80\xa6: <text>' to search " + "for something else";
  }

  const std::set<std::string> my_words = word_set(mine, scout_stop_words());
  std::vector<Recommendation> found;
  for (const Json& booth : booths) {
    std::string id = field_text(booth, "participant_id");
    if (id.empty() || id == my_participant_id_) {
      continue;
    }
    std::string theirs = field_text(booth, intent->their_field);
    std::set<std::string> their_words = word_set(theirs, scout_stop_words());
    std::vector<std::string> matched;
    // `set_intersection` needs both ranges sorted, which std::set guarantees. Each shared word
    // counts once however often it is written: {"chairs", "oak"} against {"chairs", "tables"}
    // gives {"chairs"}, a score of 1.
    std::set_intersection(my_words.begin(), my_words.end(), their_words.begin(), their_words.end(),
                          std::back_inserter(matched));
    if (!matched.empty()) {
      found.push_back({std::move(id), std::move(matched), std::move(theirs)});
    }
  }
  // For example, scores b:2, z:3, a:2 come out as z, a, b. Entries equal in both score and id keep
  // the order of the booth list.
  std::stable_sort(found.begin(), found.end(), [](const Recommendation& x, const Recommendation& y) {
    return x.matched.size() != y.matched.size() ? x.matched.size() > y.matched.size()
                                                : x.participant_id < y.participant_id;
  });
  // A negative limit is raised to zero before the cast, which would otherwise turn it into a huge
  // size. The cut follows the sort, so the best matches are the ones kept.
  if (found.size() > static_cast<std::size_t>(std::max(top_n_, 0))) {
    found.resize(static_cast<std::size_t>(std::max(top_n_, 0)));
  }

  if (found.empty()) {
    Json payload = Json::object();
    payload["query"] = mine;
    payload["clarify"] = SCOUT_NO_MATCH;
    if (assumed) {
      payload["assumed"] = *assumed;
    }
    return _advise(payload);
  }
  Json recommendations = Json::array();
  for (const Recommendation& r : found) {
    Json rec = Json::object();
    rec["participant_id"] = r.participant_id;
    rec["score"] = r.matched.size();
    rec["matched_terms"] = r.matched;
    rec["evidence_field"] = upper_ascii(intent->their_field);
    rec["evidence_text"] = r.evidence;
    recommendations.push_back(std::move(rec));
  }
  Json deterministic = Json::object();
  deterministic["query"] = mine;
  deterministic["direction"] = intent->their_field;
  deterministic["recommendations"] = std::move(recommendations);
  if (assumed) {
    deterministic["assumed"] = *assumed;
  }
  // The finished result is passed twice, as text for the model to read and as the structured
  // answer itself.
  return synthesize(SCOUT_SYSTEM, text_form(deterministic), deterministic);
}

}  // namespace kavzeledge
