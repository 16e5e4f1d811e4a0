/*
 * Compares two members' records of one trade relation and reports, event by event, where their
 * books agree, differ or fall short. review drives it: it checks that both lists concern a single
 * relation, settles the members and their roles, indexes each list into a Side, then appends
 * findings for the events, for chain steps neither book holds, and for delivered against received
 * quantities. Side, Entry and Event point into the caller's records instead of copying them, so
 * those vectors must stay unchanged until review returns.
 */
#include "zeledge/matching.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "zeledge/grammar.h"

namespace zeledge {
namespace matching {

namespace {

// Needs static lifetime: text_field returns a reference to it, and Entry and Event keep the
// address of what text_field returned.
const std::string EMPTY;

// A missing field and a field that is not a string both read as empty text. The reference points
// into the record, so it must not outlive it.
const std::string& text_field(const Json& record, const char* name) {
  auto found = record.find(name);
  if (found == record.end() || !found->is_string()) {
    return EMPTY;
  }
  return found->get_ref<const std::string&>();
}

// JSON equality where object members compare regardless of their order and
// arrays in order. (The ordered value type alone would compare member order.)
bool same_value(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) {
      return false;
    }
    // The sizes are already equal, so finding every member of a in b also proves that b has no
    // extra member.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_value(*it, *other)) {
        return false;
      }
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) {
        return false;
      }
    }
    return true;
  }
  if (a.is_boolean() != b.is_boolean()) {
    return false;
  }
  // Numbers compare by value here, so integer 1 equals real 1.0, but neither equals the text "1".
  return a == b;
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    // Count every byte that does not continue a UTF-8 sequence.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++count;
    }
  }
  return count;
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t taken = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    // Stops on the first byte of the character after the last one wanted, so the cut never falls
    // inside a UTF-8 sequence.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (taken == count) {
        break;
      }
      ++taken;
    }
  }
  return std::string(text.substr(0, i));
}

// A quantity string in a form where equal values are equal texts: "1.0",
// "01" and "1" all become "1". Anything that is not a plain decimal stays as
// written and so only equals itself.
std::string decimal_value(const std::string& text) {
  std::size_t dot = text.find('.');
  std::string whole = text.substr(0, dot);
  std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  auto digits = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Text such as "", ".5", "5.", "-1" or "1.2.3" is no plain decimal. The control byte put before
  // it keeps it from equalling any normalised number.
  if (whole.empty() || !digits(whole) || !digits(fraction) || (dot != std::string::npos && fraction.empty())) {
    return "\x01" + text;
  }
  // At least one digit must remain: "007" erases two characters and gives "7", while "000" finds
  // no other digit, erases size - 1 and gives "0".
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size() - 1));
  // "1.50" becomes "1.5"; "1.00" loses its whole fraction, and the return below then drops the dot
  // as well.
  while (!fraction.empty() && fraction.back() == '0') {
    fraction.pop_back();
  }
  return fraction.empty() ? whole : whole + "." + fraction;
}

// A quantity given as a JSON number is dumped to text, so 5 and "5" compare equal later. A missing
// quantity is empty text, which decimal_value keeps distinct from "0".
std::string quantity_text(const Json& line) {
  auto found = line.find("quantity");
  if (found == line.end()) {
    return "";
  }
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// SKU -> quantity as written; a SKU repeated within one document keeps its
// last line.
std::map<std::string, std::string> quantities(const Json& record) {
  // The map is sorted by SKU, which fixes the order in which a shortfall lists its items.
  std::map<std::string, std::string> out;
  auto lines = record.find("lines");
  if (lines == record.end() || !lines->is_array()) {
    return out;
  }
  for (const auto& line : *lines) {
    if (line.is_object()) {
      out[text_field(line, "sku")] = quantity_text(line);
    }
  }
  return out;
}

// What review needs of one record, read once.
struct Entry {
  // Kept in the entry because event_key_of runs once per record, and both by_key and the shortfall
  // step need the result.
  std::string key;  // event key
  const std::string* kind;
  const std::string* role;
  // Index into CHAIN, or -1 for a document kind outside the chain.
  int position;
};

struct Side {
  const std::vector<Json>* records;
  // Runs parallel to records: entries[i] describes record i, and add_shortfalls relies on that.
  std::vector<Entry> entries;                           // one per record
  std::unordered_map<std::string, std::size_t> by_key;  // the later record wins
  int furthest = -1;
  std::array<bool, CHAIN.size()> holds{};  // chain steps present
};

Side index_side(const std::vector<Json>& records) {
  Side side{&records, {}, {}, -1, {}};
  side.entries.reserve(records.size());
  side.by_key.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string& kind = text_field(records[i], "doc_kind");
    int position = chain_position(kind);
    side.entries.push_back({grammar::event_key_of(records[i]), &kind, &text_field(records[i], "role"), position});
    // For a repeated event key only the index is replaced. The earlier record keeps its entry and
    // still counts towards furthest and holds.
    side.by_key[side.entries.back().key] = i;
    side.furthest = std::max(side.furthest, position);
    // A kind outside the chain has position -1 and must not be used as an index.
    if (position >= 0) {
      side.holds[position] = true;
    }
  }
  return side;
}

std::string opposite(const std::string& role) {
  return role == "BUYER" ? "SELLER" : "BUYER";
}

// The first of the member's own records decides. Without one, the first record of the other book
// that names the member as counterparty gives the opposite of its role, and BUYER is the last
// resort.
std::string role_of(const std::string& member, const std::vector<Json>& own, const std::vector<Json>& other) {
  for (const auto& record : own) {
    if (text_field(record, "member_id") == member) {
      return text_field(record, "role");
    }
  }
  for (const auto& record : other) {
    if (text_field(record, "counterparty_id") == member) {
      return opposite(text_field(record, "role"));
    }
  }
  return "BUYER";
}

}  // namespace

int chain_position(std::string_view doc_kind) {
  for (std::size_t i = 0; i < CHAIN.size(); ++i) {
    if (CHAIN[i] == doc_kind) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// A unilateral finding is left out on purpose: the other member is not late yet, so it does not
// make a report disputed.
bool Finding::is_disagreement() const {
  return status == DIFFERS || status == ABSENT || status == SHORTFALL;
}

// Width is counted in characters, not bytes, so accented text still lines up. Text longer than
// width is returned whole, never cut.
std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t count = character_count(text);
  if (count < width) {
    out.append(width - count, ' ');
  }
  return out;
}

std::string Finding::text() const {
  std::string out =
      pad_right(status, 10) + " " + pad_right(doc_kind, 19) + " " + pad_right(originator_doc_no, 12) + " " + detail;
  if (owed_by) {
    out += " owed by " + *owed_by;
  }
  return out;
}

std::vector<Finding> Report::disagreements() const {
  std::vector<Finding> out;
  std::copy_if(findings.begin(), findings.end(), std::back_inserter(out),
               [](const Finding& f) { return f.is_disagreement(); });
  return out;
}

// Also true for a report without findings.
bool Report::agreed() const {
  return std::none_of(findings.begin(), findings.end(), [](const Finding& f) { return f.is_disagreement(); });
}

std::string Report::text() const {
  // Uses the same test as disagreements and agreed, so the number is zero exactly when agreed is
  // true.
  std::size_t disputed =
      std::count_if(findings.begin(), findings.end(), [](const Finding& f) { return f.is_disagreement(); });
  std::string out = "relation " + first_characters(relation_ref, 16) + "\xe2\x80\xa6 \xe2\x80\x94 " +
                    std::to_string(findings.size()) + " events, " + std::to_string(disputed) + " disputed";
  for (const auto& finding : findings) {
    out += "\n  " + finding.text();
  }
  return out;
}

std::vector<std::string> compare(const Json& left, const Json& right) {
  std::vector<std::string> differing;
  for (auto field : COMPARED_FIELDS) {
    std::string name(field);
    auto l = left.find(name);
    auto r = right.find(name);
    bool in_left = l != left.end();
    bool in_right = r != right.end();
    // A field that neither record has is no difference; one that only one record has is, whatever
    // its value.
    if (!in_left && !in_right) {
      continue;
    }
    // Presence is tested first so that an end iterator is never dereferenced.
    if (in_left != in_right || !same_value(*l, *r)) {
      differing.push_back(name);
    }
  }
  return differing;
}

namespace {

// Review step 1: both sides hold records of exactly one relation; its
// reference as the report names it.
std::string single_relation(const std::vector<Json>& side_a, const std::vector<Json>& side_b) {
  std::set<std::string> relations;
  const Json* previous = nullptr;
  for (const auto* side : {&side_a, &side_b}) {
    for (const auto& record : *side) {
      auto found = record.find("relation_ref");
      const Json* value = found == record.end() ? nullptr : &*found;
      if (previous != nullptr && value != nullptr && *value == *previous) {
        continue;  // the common case: one relation throughout
      }
      previous = value;
      // The leading control bytes keep a missing reference and a non-text one apart from real
      // text: number 7 and text "7" count as two relations.
      relations.insert(value == nullptr     ? std::string("\x01")
                       : value->is_string() ? value->get<std::string>()
                                            : "\x02" + value->dump());
    }
  }
  // Two empty lists give zero relations and throw too, so past this point at least one side has a
  // record. The front() calls here and in members_of depend on that.
  if (relations.size() != 1) {
    throw InvalidValueError("review covers exactly one relation, got " + std::to_string(relations.size()));
  }
  return side_a.empty() ? text_field(side_b.front(), "relation_ref") : text_field(side_a.front(), "relation_ref");
}

// Steps 2-3: the two members and their roles.
struct Members {
  std::string a;
  std::string b;
  std::string role_a;
  std::string role_b;
};

Members members_of(const std::vector<Json>& side_a, const std::vector<Json>& side_b) {
  Members m;
  // An empty book cannot name its own member, so the name comes from the counterparty of the other
  // book's first record.
  m.a = side_a.empty() ? text_field(side_b.front(), "counterparty_id") : text_field(side_a.front(), "member_id");
  m.b = side_b.empty() ? text_field(side_a.front(), "counterparty_id") : text_field(side_b.front(), "member_id");
  m.role_a = role_of(m.a, side_a, side_b);
  m.role_b = role_of(m.b, side_b, side_a);
  return m;
}

// One event of the relation with each side's record of it (null when that
// side has none).
struct Event {
  int position;
  // doc_no points into a record or at EMPTY, and key into a Side's by_key map, so both Sides must
  // outlive the events.
  const std::string* doc_no;
  const std::string* key;
  const Json* record_a;
  const Json* record_b;
};

// Step 6: every event key, ordered by chain position then originator number.
std::vector<Event> ordered_events(const Side& a, const Side& b) {
  const std::vector<Json>& side_a = *a.records;
  const std::vector<Json>& side_b = *b.records;
  std::vector<Event> events;
  events.reserve(a.by_key.size() + b.by_key.size());
  for (const auto& [key, index] : a.by_key) {
    const Json& record = side_a[index];
    auto other = b.by_key.find(key);
    // When both books hold the event, position and document number come from side A's record.
    events.push_back({a.entries[index].position, &text_field(record, "originator_doc_no"), &key, &record,
                      other == b.by_key.end() ? nullptr : &side_b[other->second]});
  }
  for (const auto& [key, index] : b.by_key) {
    // Already added with both records by the first loop; skipping it keeps one event per key.
    if (a.by_key.count(key) != 0) {
      continue;
    }
    const Json& record = side_b[index];
    events.push_back({b.entries[index].position, &text_field(record, "originator_doc_no"), &key, nullptr, &record});
  }
  // The key breaks remaining ties so the order never depends on hashing.
  std::sort(events.begin(), events.end(), [](const Event& x, const Event& y) {
    // Kinds outside the chain have position -1 and sort first. Document numbers compare as text,
    // so "10" comes before "9".
    if (x.position != y.position) {
      return x.position < y.position;
    }
    if (*x.doc_no != *y.doc_no) {
      return *x.doc_no < *y.doc_no;
    }
    return *x.key < *y.key;
  });
  return events;
}

// Step 7: the finding of one event: agreed or differing when both sides hold
// it, else absent when the relation has moved past it, unilateral when not.
Finding event_finding(const Event& event, const Members& members, const Side& a, const Side& b, int relation_position) {
  // An event has at least one record, since it was built from a key found in one of the two
  // indexes.
  const Json& used = event.record_a != nullptr ? *event.record_a : *event.record_b;
  Finding finding;
  finding.doc_kind = text_field(used, "doc_kind");
  finding.originator_doc_no = *event.doc_no;
  finding.event_key = *event.key;
  if (event.record_a != nullptr && event.record_b != nullptr) {
    finding.fields = compare(*event.record_a, *event.record_b);
    if (finding.fields.empty()) {
      finding.status = AGREED;
      finding.detail = "both books match";
    } else {
      finding.status = DIFFERS;
      finding.detail = "the two books disagree on ";
      for (std::size_t i = 0; i < finding.fields.size(); ++i) {
        finding.detail += (i ? ", " : "") + finding.fields[i];
      }
    }
    return finding;
  }
  const bool a_lacks = event.record_a == nullptr;
  const std::string& missing = a_lacks ? members.a : members.b;
  const int missing_furthest = a_lacks ? a.furthest : b.furthest;
  finding.owed_by = missing;
  // The comparison is strict. With the relation at step 3, a one-sided event at step 1 is absent,
  // while one at step 3 is only unilateral. Passing it also means relation_position is at least 0,
  // so it can index CHAIN below.
  if (relation_position > event.position) {
    finding.status = ABSENT;
    finding.detail = missing + " has no record of it, yet this relation has already reached " +
                     std::string(CHAIN[relation_position]);
    // The member who lacks this record holds the furthest step itself, so its own book shows that
    // the relation moved on.
    if (missing_furthest == relation_position) {
      finding.detail += " in " + missing + "'s own book";
    }
  } else {
    finding.status = UNILATERAL;
    finding.detail =
        "recorded by one side only; the relation has not moved past this step, so " + missing + " is not yet late";
  }
  return finding;
}

// Step 8: steps that neither book holds although a later step is recorded.
void add_missing_steps(Report& report, const Side& a, const Side& b, const Members& members, int relation_position) {
  // Neither book holds a chain document, so there is no reached step, and -1 must not index CHAIN
  // below.
  if (relation_position < 0) {
    return;
  }
  // With equal roles the shared role is member B's and the other is nobody's.
  auto member_with_role = [&](std::string_view role) -> std::optional<std::string> {
    if (members.role_b == role) {
      return members.b;
    }
    if (members.role_a == role && members.role_a != members.role_b) {
      return members.a;
    }
    return std::nullopt;
  };
  const std::string reached(CHAIN[relation_position]);
  // If step 3 is reached, A holds step 0 and B holds step 2, only step 1 is reported.
  for (int position = 0; position < relation_position; ++position) {
    if (a.holds[position] || b.holds[position]) {
      continue;
    }
    const std::string kind(CHAIN[position]);
    Finding finding;
    finding.status = ABSENT;
    finding.doc_kind = kind;
    finding.originator_doc_no = std::string(NO_DOCUMENT);
    finding.detail = "no " + kind + " exists in either book, yet " + reached + " does";
    // Blames the member whose role issues this kind of document; it stays empty when neither
    // member has that role.
    finding.owed_by = member_with_role(grammar::originator(kind));
    report.findings.push_back(std::move(finding));
  }
}

// Step 9: what the seller's delivery note says was sent against what the
// buyer's receipt says was received.
void add_shortfalls(Report& report, const Side& a, const Side& b) {
  std::unordered_map<std::string, const Json*> notes;
  for (const auto* side : {&a, &b}) {
    for (std::size_t i = 0; i < side->entries.size(); ++i) {
      const Entry& entry = side->entries[i];
      if (*entry.kind == "DELIVERY_NOTE" && *entry.role == "SELLER") {
        // Side B is visited second, so its note replaces side A's under the same event key.
        notes[entry.key] = &(*side->records)[i];
      }
    }
  }
  for (const auto* side : {&a, &b}) {
    // Walks the entries and not by_key, so receipts that share an event key are each checked.
    for (std::size_t i = 0; i < side->entries.size(); ++i) {
      const Json& receipt = (*side->records)[i];
      if (*side->entries[i].kind != "GOODS_RECEIPT" || *side->entries[i].role != "BUYER") {
        continue;
      }
      const Json* note = nullptr;
      auto answered = notes.find(text_field(receipt, "fulfills_event"));
      if (answered != notes.end()) {
        note = answered->second;
      } else if (notes.size() == 1) {
        // The receipt names no known note, but with a single note there is only one candidate.
        // With several the match would be a guess, so the receipt is skipped.
        note = notes.begin()->second;
      } else {
        continue;
      }
      const auto sent = quantities(*note);
      const auto received = quantities(receipt);
      std::vector<std::string> items;
      for (const auto& [sku, quantity] : sent) {
        auto got = received.find(sku);
        // A SKU the receipt leaves out counts as "0" received. The conditional yields a temporary
        // string, which this reference keeps alive for the loop body.
        const std::string& received_quantity = got == received.end() ? "0" : got->second;
        // Compared by value, so "5.0" sent and "5" received match; the message still shows both
        // quantities as written.
        if (decimal_value(quantity) != decimal_value(received_quantity)) {
          items.push_back(sku + ": sent " + quantity + ", received " + received_quantity);
        }
      }
      // The loop above visits only SKUs on the note, so goods that appear on the receipt alone
      // need this second pass.
      for (const auto& [sku, quantity] : received) {
        if (sent.count(sku) == 0) {
          items.push_back(sku + ": received " + quantity + " that was never sent");
        }
      }
      if (items.empty()) {
        continue;
      }
      Finding finding;
      finding.status = SHORTFALL;
      finding.doc_kind = "GOODS_RECEIPT";
      finding.originator_doc_no = text_field(receipt, "originator_doc_no");
      finding.event_key = side->entries[i].key;
      finding.detail = "against delivery note " + text_field(*note, "originator_doc_no") + " \xe2\x80\x94 ";
      for (std::size_t k = 0; k < items.size(); ++k) {
        finding.detail += (k ? "; " : "") + items[k];
      }
      report.findings.push_back(std::move(finding));
    }
  }
}

}  // namespace

Report review(const std::vector<Json>& side_a, const std::vector<Json>& side_b) {
  Report report;
  // Must run first: it rejects two empty lists before members_of reads a first record.
  report.relation_ref = single_relation(side_a, side_b);
  const Members members = members_of(side_a, side_b);
  // Steps 4-5: index by event key; furthest step per side and of the relation.
  const Side a = index_side(side_a);
  const Side b = index_side(side_b);
  const int relation_position = std::max(a.furthest, b.furthest);
  // Events come first, then missing steps, then shortfalls; Report::text prints the findings in
  // this order.
  for (const Event& event : ordered_events(a, b)) {
    report.findings.push_back(event_finding(event, members, a, b, relation_position));
  }
  add_missing_steps(report, a, b, members, relation_position);
  add_shortfalls(report, a, b);
  return report;
}

}  // namespace matching
}  // namespace zeledge
