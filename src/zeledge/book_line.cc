#include "zeledge/book_line.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/crypto.h"
#include "zeledge/canonical.h"
#include "zeledge/grammar.h"

namespace zeledge {
namespace book_detail {

void broken(const std::string& detail) {
  throw BookError(std::string(REFUSED_CHAIN_BROKEN), detail);
}

std::string at(std::int64_t i) {
  return "entry " + std::to_string(i) + ": ";
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

namespace {

constexpr std::string_view DOMAIN_RECORD_TEXT = "VIZAVAVO:RECORD:V1";

bool is_plain_integer(const Json& v) {
  return v.is_number_integer() && !is_big_integer(v);
}

// ---- the book's own form, read without a value tree -------------------------
// A line as append writes it: members in strictly ascending name order at
// every depth (so no name twice), texts of printable ASCII without escapes,
// integers within the safe range, no floats. For such a record the canonical
// bytes are its text with the blanks between tokens left out, so they are
// copied out during the scan. Anything else is left to the general reader,
// which gives the same answer more slowly; a sound book never needs it.
class OwnForm {
 public:
  explicit OwnForm(std::string_view text) : s_(text) {}

  bool read(ReadLine& out, std::string_view& record_text) {
    static constexpr std::array<std::string_view, 6> KEYS = {"entry_hash", "event_key",   "prev",
                                                             "record",     "record_hash", "seq"};
    std::string_view texts[6];
    std::string canon(DOMAIN_RECORD_TEXT);
    canon.reserve(s_.size());
    Captures captures;
    std::string_view seq_text;
    if (!take('{')) {
      return false;
    }
    for (std::size_t k = 0; k < KEYS.size(); ++k) {
      std::string_view key;
      if ((k > 0 && !take(',')) || !text(key) || key != KEYS[k] || !take(':')) {
        return false;
      }
      if (KEYS[k] == "record") {
        blanks();
        std::size_t begin = p_;
        if (p_ >= s_.size() || s_[p_] != '{' || !object(canon, 0, &captures)) {
          return false;
        }
        record_text = s_.substr(begin, p_ - begin);
      } else if (KEYS[k] == "seq") {
        if (!integer(seq_text) || seq_text.front() == '-') {
          return false;
        }
      } else if (!text(texts[k])) {
        return false;
      }
    }
    if (!take('}')) {
      return false;
    }
    blanks();
    if (p_ != s_.size() || !captures.relation_ref || !captures.doc_kind || !captures.originator_doc_no) {
      return false;
    }
    Entry& e = out.entry;
    std::from_chars(seq_text.data(), seq_text.data() + seq_text.size(), e.seq);
    e.entry_hash = std::string(texts[0]);
    e.event_key = std::string(texts[1]);
    e.prev = std::string(texts[2]);
    e.record_hash = std::string(texts[4]);
    LineFacts facts;
    facts.record_hash = platform::sha256_hex(canon);
    facts.relation_ref = std::string(*captures.relation_ref);
    facts.doc_kind = std::string(*captures.doc_kind);
    facts.originator_doc_no = std::string(*captures.originator_doc_no);
    out.facts = std::move(facts);
    return true;
  }

 private:
  struct Captures {
    std::optional<std::string_view> relation_ref;
    std::optional<std::string_view> doc_kind;
    std::optional<std::string_view> originator_doc_no;
  };
  static constexpr int MAX_DEPTH = 64;

  void blanks() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\r')) {
      ++p_;
    }
  }
  bool take(char c) {
    blanks();
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool text(std::string_view& out) {
    blanks();
    if (p_ >= s_.size() || s_[p_] != '"') {
      return false;
    }
    std::size_t begin = ++p_;
    while (p_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        out = s_.substr(begin, p_ - begin);
        ++p_;
        return true;
      }
      if (c < 0x20 || c > 0x7E || c == '\\') {
        return false;
      }
      ++p_;
    }
    return false;
  }
  bool integer(std::string_view& out) {
    blanks();
    std::size_t begin = p_;
    if (p_ < s_.size() && s_[p_] == '-') {
      ++p_;
    }
    std::size_t digits = p_;
    if (p_ >= s_.size() || s_[p_] < '0' || s_[p_] > '9') {
      return false;
    }
    if (s_[p_] == '0') {
      ++p_;
    } else {
      while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') {
        ++p_;
      }
    }
    if (p_ < s_.size() && (s_[p_] == '.' || s_[p_] == 'e' || s_[p_] == 'E' || (s_[p_] >= '0' && s_[p_] <= '9'))) {
      return false;
    }
    std::size_t n = p_ - digits;
    out = s_.substr(begin, p_ - begin);
    if (n > 16 || out == "-0") {
      return false;
    }
    std::int64_t v = 0;
    std::from_chars(s_.data() + digits, s_.data() + p_, v);
    return v <= MAX_SAFE_INTEGER;
  }
  bool literal(std::string_view word, std::string& canon) {
    if (s_.substr(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    canon += word;
    return true;
  }
  bool value(std::string& canon, int depth) {
    blanks();
    if (p_ >= s_.size()) {
      return false;
    }
    switch (s_[p_]) {
      case '"': {
        std::string_view t;
        if (!text(t)) {
          return false;
        }
        canon += '"';
        canon += t;
        canon += '"';
        return true;
      }
      case '{':
        return object(canon, depth + 1, nullptr);
      case '[':
        return array(canon, depth + 1);
      case 't':
        return literal("true", canon);
      case 'f':
        return literal("false", canon);
      case 'n':
        return literal("null", canon);
      default: {
        std::string_view digits;
        if (!integer(digits)) {
          return false;
        }
        canon += digits;
        return true;
      }
    }
  }
  bool array(std::string& canon, int depth) {
    if (depth > MAX_DEPTH) {
      return false;
    }
    ++p_;
    canon += '[';
    if (take(']')) {
      canon += ']';
      return true;
    }
    for (bool first = true;; first = false) {
      if (!first) {
        canon += ',';
      }
      if (!value(canon, depth)) {
        return false;
      }
      if (take(']')) {
        canon += ']';
        return true;
      }
      if (!take(',')) {
        return false;
      }
    }
  }
  // At '{'. Names must rise strictly: that is the book's order, and it
  // leaves no room for a name twice.
  bool object(std::string& canon, int depth, Captures* captures) {
    if (depth > MAX_DEPTH) {
      return false;
    }
    ++p_;
    canon += '{';
    if (take('}')) {
      canon += '}';
      return true;
    }
    std::string_view previous;
    for (bool first = true;; first = false) {
      std::string_view key;
      if (!text(key) || (!first && !(previous < key)) || !take(':')) {
        return false;
      }
      if (!first) {
        canon += ',';
      }
      canon += '"';
      canon += key;
      canon += "\":";
      std::size_t mark = canon.size();
      if (!value(canon, depth)) {
        return false;
      }
      if (captures != nullptr && canon.size() - mark >= 2 && canon[mark] == '"') {
        std::string_view got(s_.data() + (p_ - (canon.size() - mark - 1)), canon.size() - mark - 2);
        if (key == "relation_ref") {
          captures->relation_ref = got;
        } else if (key == "doc_kind") {
          captures->doc_kind = got;
        } else if (key == "originator_doc_no") {
          captures->originator_doc_no = got;
        }
      }
      previous = key;
      if (take('}')) {
        canon += '}';
        return true;
      }
      if (!take(',')) {
        return false;
      }
    }
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

// ---- the general reader -----------------------------------------------------
// Book lines are read with nlohmann's plain reader, which is markedly faster
// than the general one of json.h: an over-long integer then reads as a float,
// and a float is refused by the entry and hash checks, so nothing is
// accepted that the general reader would have refused. A member named twice
// in one object would let a person reading the file see one value while the
// hash covers another, so it is refused, with where it stands.
class DuplicateWatch {
 public:
  bool operator()(int, nlohmann::ordered_json::parse_event_t event, Json& parsed) {
    using Event = nlohmann::ordered_json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        frames_.push_back(Frame{event == Event::array_start, 0, {}});
        break;
      case Event::key: {
        Frame& top = frames_.back();
        const std::string& name = parsed.get_ref<const std::string&>();
        if (!found_ && std::find(top.names.begin(), top.names.end(), name) != top.names.end()) {
          found_ = "member name " + quoted(std::string_view(name)) + " appears twice in one object at " + path();
        }
        top.names.push_back(name);
        break;
      }
      case Event::value:
        if (!frames_.empty() && frames_.back().array) {
          ++frames_.back().index;
        }
        break;
      case Event::object_end:
      case Event::array_end:
        frames_.pop_back();
        if (!frames_.empty() && frames_.back().array) {
          ++frames_.back().index;
        }
        break;
    }
    return true;
  }
  const std::optional<std::string>& found() const { return found_; }

 private:
  struct Frame {
    bool array;
    std::size_t index;
    std::vector<std::string> names;  // objects: names so far, the last one current
  };
  std::string path() const {
    std::string out = "$";
    for (std::size_t d = 0; d + 1 < frames_.size(); ++d) {
      if (frames_[d].array) {
        out += "[" + std::to_string(frames_[d].index) + "]";
      } else {
        out += "." + frames_[d].names.back();
      }
    }
    return out;
  }
  std::vector<Frame> frames_;
  std::optional<std::string> found_;
};

std::optional<Json> parse_general(std::string_view line) {
  DuplicateWatch watch;
  Json j = Json::parse(line.begin(), line.end(), std::ref(watch), false);
  if (j.is_discarded()) {
    return std::nullopt;
  }
  if (watch.found()) {
    broken(*watch.found());
  }
  return j;
}

// The field rules of an entry line, shared by the copying and the moving
// readers.
void check_entry_fields(const Json& value) {
  static constexpr std::array<const char*, 6> FIELDS = {"seq",       "prev",       "record_hash",
                                                        "event_key", "entry_hash", "record"};
  if (!value.is_object()) {
    broken("a line must hold an entry object");
  }
  for (const char* f : FIELDS) {
    if (!value.contains(f)) {
      throw LookupError(quoted(std::string_view(f)));
    }
  }
  std::vector<std::string> unknown;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (std::find_if(FIELDS.begin(), FIELDS.end(), [&](const char* f) { return it.key() == f; }) == FIELDS.end()) {
      unknown.push_back(it.key());
    }
  }
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    broken("unknown entry field(s) " + quoted_list(unknown));
  }
  const Json& seq = value["seq"];
  if (!is_plain_integer(seq)) {
    broken("seq must be an integer, got " + std::string(type_name(seq)));
  }
  for (const char* f : {"prev", "record_hash", "event_key", "entry_hash"}) {
    if (!value[f].is_string()) {
      broken(std::string(f) + " must be a string, got " + type_name(value[f]));
    }
  }
  if (!value["record"].is_object()) {
    broken("record must be an object, got " + std::string(type_name(value["record"])));
  }
}

Entry built_entry(const Json& value, std::shared_ptr<const Json> record) {
  Entry e;
  e.seq = value["seq"].get<std::int64_t>();
  e.prev = value["prev"].get<std::string>();
  e.record_hash = value["record_hash"].get<std::string>();
  e.event_key = value["event_key"].get<std::string>();
  e.entry_hash = value["entry_hash"].get<std::string>();
  e.record = std::move(record);
  return e;
}

std::string derive_record_hash(const ReadLine& line) {
  if (line.facts) {
    return line.facts->record_hash;
  }
  try {
    return grammar::record_hash(*line.entry.record);
  } catch (const std::exception&) {
    return "";  // a record that has no canonical form has no hash to match
  }
}

// The event key is what retries and duplicates are judged by; one that does
// not follow from the record would let a duplicate document in. When the
// record's texts cannot form a key at all, that is the cause named.
std::string derive_event_key(const ReadLine& line, std::int64_t i) {
  const char* cannot = "event_key cannot be derived from the record: ";
  try {
    if (line.facts) {
      return grammar::event_key(line.facts->relation_ref, line.facts->doc_kind, line.facts->originator_doc_no);
    }
    return grammar::event_key_of(*line.entry.record);
  } catch (const CodedError& err) {
    broken(at(i) + cannot + err.detail());
  } catch (const LookupError& err) {
    broken(at(i) + cannot + "it has no " + err.what());
  }
}

}  // namespace

Json sorted_copy(const Json& v) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) {
      keys.push_back(it.key());
    }
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const std::string& k : keys) {
      out[k] = sorted_copy(v[k]);
    }
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& item : v) {
      out.push_back(sorted_copy(item));
    }
    return out;
  }
  return v;
}

Entry entry_from_parsed(Json&& value) {
  check_entry_fields(value);
  auto record = std::make_shared<const Json>(std::move(value["record"]));
  return built_entry(value, std::move(record));
}

std::optional<ReadLine> read_line(std::string_view line, bool keep_record) {
  ReadLine out;
  std::string_view record_text;
  if (OwnForm(line).read(out, record_text)) {
    if (keep_record) {
      // Already known to be JSON with no name twice.
      out.entry.record = std::make_shared<const Json>(Json::parse(record_text.begin(), record_text.end()));
    }
    return out;
  }
  std::optional<Json> parsed = parse_general(line);
  if (!parsed) {
    return std::nullopt;
  }
  out.entry = entry_from_parsed(std::move(*parsed));
  out.facts.reset();
  return out;
}

void check_entry(const ReadLine& line, std::int64_t i, const std::string& expected_prev) {
  const Entry& e = line.entry;
  if (e.seq != i) {
    broken(at(i) + "seq is " + std::to_string(e.seq));
  }
  if (e.prev != expected_prev) {
    broken(at(i) + "prev does not match the previous entry");
  }
  if (derive_record_hash(line) != e.record_hash) {
    broken(at(i) + "record_hash does not re-derive from the record");
  }
  if (entry_hash(e.seq, e.prev, e.record_hash) != e.entry_hash) {
    broken(at(i) + "entry_hash does not re-derive");
  }
  if (derive_event_key(line, i) != e.event_key) {
    broken(at(i) + "event_key does not re-derive from the record");
  }
}

void check_entry(const Entry& entry, std::int64_t i, const std::string& expected_prev) {
  ReadLine line;
  line.entry = entry;
  check_entry(line, i, expected_prev);
}

}  // namespace book_detail

namespace {

bool is_plain_token(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

}  // namespace

std::string entry_hash(std::int64_t seq, std::string_view prev, std::string_view record_hash) {
  // Every link of every open and verify is hashed here. When both texts are
  // letters and digits only (hex, always, in a sound book) their canonical
  // form needs no escaping, so the bytes are written directly; anything
  // else goes through the canonical writer.
  if (seq >= -MAX_SAFE_INTEGER && seq <= MAX_SAFE_INTEGER && is_plain_token(prev) && is_plain_token(record_hash)) {
    std::string bytes(DOMAIN_BOOK);
    bytes.reserve(bytes.size() + prev.size() + record_hash.size() + 48);
    bytes += "{\"prev\":\"";
    bytes += prev;
    bytes += "\",\"record_hash\":\"";
    bytes += record_hash;
    bytes += "\",\"seq\":";
    bytes += std::to_string(seq);
    bytes += '}';
    return platform::sha256_hex(bytes);
  }
  Json link = Json::object();
  link["seq"] = seq;
  link["prev"] = std::string(prev);
  link["record_hash"] = std::string(record_hash);
  std::string bytes(DOMAIN_BOOK);
  append_canonical_bytes(bytes, link);
  return platform::sha256_hex(bytes);
}

Json entry_to_json(const Entry& entry) {
  Json j = Json::object();
  j["seq"] = entry.seq;
  j["prev"] = entry.prev;
  j["record_hash"] = entry.record_hash;
  j["event_key"] = entry.event_key;
  j["entry_hash"] = entry.entry_hash;
  j["record"] = entry.record ? *entry.record : Json::object();
  return j;
}

std::string entry_line(const Entry& entry) {
  DumpOptions options;
  options.ensure_ascii = false;
  options.sort_keys = true;
  return dumps(entry_to_json(entry), options);
}

Entry entry_from_json(const Json& value) {
  book_detail::check_entry_fields(value);
  return book_detail::built_entry(value, std::make_shared<const Json>(value["record"]));
}

}  // namespace zeledge
