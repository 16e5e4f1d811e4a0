/*
 * Parses JSON text into a Json value and writes such values back as text, keeping integer literals
 * exact even when they do not fit in 64 bits. parse_json checks the bytes, then lets nlohmann's
 * parser drive DomBuilder; if that fails, it turns the numbers nlohmann cannot read into marked
 * strings and parses once more. An over-long integer travels as a binary value whose bytes are the
 * literal's own characters, and the writers put those characters out unquoted. Writer produces
 * JSON while the repr functions produce Python-like text for messages; both share the number
 * formatting, and both check a string's UTF-8 before decoding it. State lives in objects local to
 * each call.
 */
#include "zeledge/json.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/crypto.h"

namespace zeledge {
namespace {

// Subtype that marks a binary value as an over-long integer literal.
constexpr std::uint64_t BIG_INTEGER_SUBTYPE = 0x42;

// Builds the DOM from nlohmann's SAX events so that an integer literal too
// big for 64 bits can be kept apart from a real float literal.
class DomBuilder {
 public:
  explicit DomBuilder(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  // nlohmann also reports an integer literal outside the 64-bit range through this event, with the
  // literal in text. A literal without '.', 'e' or 'E' is therefore an integer:
  // 18446744073709551616 is kept digit for digit, while 1e3 becomes a double.
  bool number_float(Json::number_float_t v, const std::string& text) {
    if (text.find_first_of(".eE") == std::string::npos) {
      return put(make_big_integer(text));
    }
    return put(Json(v));
  }
  bool string(std::string& v) {
    // The placeholder is empty on the first pass, so no string is taken for a marked number then.
    if (!placeholder_.empty() && v.rfind(placeholder_, 0) == 0) {
      std::string literal = v.substr(placeholder_.size());
      // mark_long_integers marks a float only when it overflows a double, so the sign is all that
      // is left to keep: -1e999 becomes minus infinity.
      if (literal.find_first_of(".eE") != std::string::npos) {
        return put(Json(literal.front() == '-' ? -HUGE_VAL : HUGE_VAL));
      }
      return put(make_big_integer(std::move(literal)));
    }
    return put(Json(std::move(v)));
  }
  // Strings that start with this marker stand for integer literals too long
  // for nlohmann to read as a double (see parse_json).
  void set_placeholder(std::string p) { placeholder_ = std::move(p); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(std::string& k) {
    Json& obj = *stack_.back();
    // With unique names off, obj[k] below finds the existing member and its value is overwritten,
    // so {"a":1,"a":2} yields 2.
    if (unique_names_ && obj.contains(k)) {
      // The cast selects the text overload of quoted, since a std::string also converts implicitly
      // to Json.
      error_ = "member name " + quoted(std::string_view(k)) + " appears twice in one object at " + path();
      return false;
    }
    if (unique_names_) {
      last_key_ = k;
    }
    // Creates the member as null and remembers where its value goes; the next value event fills it
    // through slot().
    pending_ = &obj[k];
    return true;
  }
  // Must be set before parsing starts: open() pushes a path segment and the end events pop one
  // only while this is on, so a change midway would unbalance segments_.
  void set_unique_names(bool on) { unique_names_ = on; }
  bool end_object() {
    stack_.pop_back();
    if (unique_names_) {
      segments_.pop_back();
    }
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    if (unique_names_) {
      segments_.pop_back();
    }
    return true;
  }
  // Keeps the message and stops the parse by returning false; parse_with then throws it as a
  // JsonParseError.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix.
    if (auto close = what.find("] "); what.rfind("[json.exception", 0) == 0 && close != std::string::npos) {
      what = what.substr(close + 2);
    }
    error_ = what;
    (void)position;
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Returns the place for the next value: the root when nothing is open, a fresh null element at
  // the end of an open array, or the member that key() has just prepared. Each call on an array
  // appends, so it must be called exactly once per value.
  Json* slot() {
    if (stack_.empty()) {
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(nullptr);
      return &top.back();
    }
    return pending_;
  }
  bool put(Json&& v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Json&& container) {
    // The check comes before the push, so MAX_JSON_DEPTH nested containers are accepted and one
    // more is refused. This also bounds the recursion of the writers over a parsed value.
    if (static_cast<int>(stack_.size()) >= MAX_JSON_DEPTH) {
      error_ = "JSON nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
      return false;
    }
    Json* s = slot();
    if (unique_names_) {
      // How this container is reached from its parent, for messages.
      if (stack_.empty()) {
        segments_.push_back("$");
      } else if (stack_.back()->is_array()) {
        // slot() has already appended this container's element, so its index is size() - 1: the
        // first element gives [0].
        segments_.push_back("[" + std::to_string(stack_.back()->size() - 1) + "]");
      } else {
        segments_.push_back("." + last_key_);
      }
    }
    *s = std::move(container);
    stack_.push_back(s);
    return true;
  }
  // Joins the segments of the open containers. For a repeated "b" in {"a":[{"b":1,"b":2}]} the
  // segments are "$", ".a" and "[0]", giving $.a[0], the object that holds the duplicate.
  std::string path() const {
    std::string out;
    for (const std::string& s : segments_) {
      out += s;
    }
    return out;
  }

  Json& root_;
  bool unique_names_ = false;
  std::string last_key_;
  std::vector<std::string> segments_;
  // The open containers, outermost first. The pointers stay valid because a container receives no
  // new element or member while a child of it is open.
  std::vector<Json*> stack_;
  // Valid only from a key() event to the value that follows it; later members may move the
  // object's storage.
  Json* pending_ = nullptr;
  std::string error_;
  std::string placeholder_;
};

// Rewrites number literals outside strings that nlohmann cannot read into
// marked strings: integers of more than 300 digits and floats beyond the
// range of a double. Returns false when there is none.
// The end of a float literal's fraction and exponent, from just after its
// integer digits.
std::size_t float_end(std::string_view text, std::size_t j) {
  // Either part may be absent. For "1.5e+3," with j at 1 the result is 6, the index of the comma.
  auto digits = [&] {
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
      ++j;
    }
  };
  if (j < text.size() && text[j] == '.') {
    ++j;
    digits();
  }
  if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
    ++j;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
      ++j;
    }
    digits();
  }
  return j;
}

bool overflows_double(std::string_view token) {
  // strtod needs a terminated string, which a view into the text is not.
  std::string t(token);
  // strtod sets errno on a range error but does not clear it on success. ERANGE can also mean
  // underflow, as for 1e-400, so the result must be infinite as well.
  errno = 0;
  double v = std::strtod(t.c_str(), nullptr);
  return errno == ERANGE && std::isinf(v);
}

// Copies text to out, tracking whether it is inside a string so that digits there are left alone.
// The return value tells parse_json whether a second pass could give a different result. With
// floats off, 1e999 is copied unchanged and the second pass refuses it again.
bool mark_long_integers(std::string_view text, const std::string& marker, bool floats, std::string& out) {
  bool changed = false;
  bool in_string = false;
  out.reserve(text.size() + 64);
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[i + 1];
        i += 2;
        continue;
      }
      in_string = c != '"';
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t j = i + (c == '-' ? 1 : 0);
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
        ++j;
      }
      bool integer = j == text.size() || (text[j] != '.' && text[j] != 'e' && text[j] != 'E');
      if (!integer && floats) {
        j = float_end(text, j);
      }
      std::string_view token = text.substr(i, j - i);
      // The largest double has 309 digits, so an integer token of up to 300 characters is always
      // readable. One just above the limit that would still fit loses nothing by being marked,
      // since both routes end in make_big_integer when it exceeds 64 bits.
      if ((integer && token.size() > 300) || (!integer && floats && overflows_double(token))) {
        out += '"';
        out += marker;
        out.append(token);
        out += '"';
        changed = true;
      } else {
        out.append(token);
      }
      i = j == i ? i + 1 : j;
      continue;
    }
    out += c;
    ++i;
  }
  return changed;
}

Json parse_with(std::string_view text, const std::string& placeholder, const ParseOptions& options) {
  Json root;
  DomBuilder builder(root);
  builder.set_placeholder(placeholder);
  builder.set_unique_names(options.unique_names);
  bool ok = false;
  try {
    // The last two arguments make the parser strict, so text after the first value is an error,
    // and make comments an error too.
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    if (auto close = what.find("] "); close != std::string::npos) {
      what = what.substr(close + 2);
    }
    throw JsonParseError(what);
  }
  if (!ok) {
    // A false result comes either from a syntax error or from a callback that refused the input,
    // such as a repeated name or too much nesting; the callback's own message is preferred.
    throw JsonParseError(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return root;
}

void append_hex4(std::string& out, unsigned v) {
  static const char* digits = "0123456789abcdef";
  out += "\\u";
  out += digits[(v >> 12) & 0xF];
  out += digits[(v >> 8) & 0xF];
  out += digits[(v >> 4) & 0xF];
  out += digits[v & 0xF];
}

// Decodes one UTF-8 sequence at text[i]; returns the code point and advances i.
// The text is known to be valid.
char32_t decode_utf8(std::string_view text, std::size_t& i) {
  auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // n is the number of continuation bytes, and the mask keeps the payload bits of the lead byte.
  // For E2 82 AC, n is 2, the lead gives 2, and two shifts by six bits give U+20AC. There is no
  // bounds check here, which is why callers run check_utf8 first.
  int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  char32_t cp = c & (0x3F >> n);
  for (int k = 1; k <= n; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  i += n + 1;
  return cp;
}

void write_string(std::string& out, std::string_view text, bool ensure_ascii) {
  // Throws EncodingError before anything is appended, and establishes what decode_utf8 relies on.
  check_utf8(text);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      append_hex4(out, c);
      ++i;
    } else if (c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else if (!ensure_ascii) {
      std::size_t start = i;
      decode_utf8(text, i);
      out.append(text.substr(start, i - start));
    } else {
      char32_t cp = decode_utf8(text, i);
      if (cp >= 0x10000) {
        // JSON escapes hold 16 bits, so a higher code point needs a surrogate pair. U+1F600 leaves
        // 0xF600, whose upper bits give D83D and whose lower ten bits give DE00.
        cp -= 0x10000;
        append_hex4(out, 0xD800 + static_cast<unsigned>(cp >> 10));
        append_hex4(out, 0xDC00 + static_cast<unsigned>(cp & 0x3FF));
      } else {
        append_hex4(out, static_cast<unsigned>(cp));
      }
    }
  }
  out += '"';
}

void write_number(std::string& out, const Json& v) {
  char buf[32];
  if (v.is_number_integer()) {
    // is_number_integer is also true for unsigned values, so the two are told apart here; reading
    // one above the signed maximum as int64 would print it as negative. Either form needs at most
    // 20 characters, well within buf.
    std::to_chars_result r = v.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>())
                                                    : std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
    out.append(buf, r.ptr);
  } else {
    out += float_repr(v.get<double>());
  }
}

// One set of layout choices, applied recursively. A negative indent keeps everything on one line,
// while 0 gives line breaks without leading spaces.
struct Writer {
  const char* item_sep;
  const char* key_sep;
  bool ensure_ascii;
  bool sort_keys;
  int indent;

  // Call only with indent >= 0: a negative product would become a huge count in the cast.
  void newline(std::string& out, int depth) const {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * depth), ' ');
  }

  void write(std::string& out, const Json& v, int depth) const {
    switch (v.type()) {
      case Json::value_t::null:
        out += "null";
        return;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::string:
        write_string(out, v.get_ref<const std::string&>(), ensure_ascii);
        return;
      case Json::value_t::binary:
        // Written without quotes, so the output holds an integer literal again, not a string.
        out += big_integer_text(v);
        return;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        write_number(out, v);
        return;
      case Json::value_t::array: {
        // An empty container stays on one line even when indenting; the object case does the same.
        if (v.empty()) {
          out += "[]";
          return;
        }
        out += '[';
        bool first = true;
        for (const auto& e : v) {
          if (!first) {
            out += item_sep;
          }
          first = false;
          if (indent >= 0) {
            newline(out, depth + 1);
          }
          write(out, e, depth + 1);
        }
        if (indent >= 0) {
          newline(out, depth);
        }
        out += ']';
        return;
      }
      case Json::value_t::object: {
        if (v.empty()) {
          out += "{}";
          return;
        }
        // Sorting pointers leaves the const value untouched and copies no members. Without
        // sort_keys they keep the object's own iteration order.
        std::vector<const std::pair<const std::string, Json>*> members;
        members.reserve(v.size());
        for (const auto& m : v.get_ref<const Json::object_t&>()) {
          members.push_back(&m);
        }
        if (sort_keys) {
          // UTF-8 byte order is code-point order.
          std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
        }
        out += '{';
        bool first = true;
        for (auto* m : members) {
          if (!first) {
            out += item_sep;
          }
          first = false;
          if (indent >= 0) {
            newline(out, depth + 1);
          }
          write_string(out, m->first, ensure_ascii);
          out += key_sep;
          write(out, m->second, depth + 1);
        }
        if (indent >= 0) {
          newline(out, depth);
        }
        out += '}';
        return;
      }
      case Json::value_t::discarded:
        break;
    }
    // Only a discarded value gets here. dumps and compact_sorted build into a local string, so the
    // caller sees the exception and no partial text.
    throw TypeMismatchError("value is not JSON serializable");
  }
};

void repr_string(std::string& out, std::string_view text) {
  check_utf8(text);
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when they avoid escaping: it's becomes "it's", but a text holding
  // both kinds goes in single quotes with its single quotes escaped.
  char q = (has_single && !has_double) ? '"' : '\'';
  out += q;
  static const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      if (c == '\\' || c == static_cast<unsigned char>(q)) {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7F) {
        // Control characters take two hex digits, so a message stays printable: 0x1B gives \x1b
        // and DEL gives \x7f.
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    std::size_t start = i;
    char32_t cp = decode_utf8(text, i);
    if (cp < 0xA0) {  // C1 controls are not printable
      out += "\\x";
      out += digits[(cp >> 4) & 0xF];
      out += digits[cp & 0xF];
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += q;
}

// Same walk as Writer::write, but with Python's spellings (None, True, False), fixed separators
// and no sorting. A discarded value yields "?" where Writer throws, though a string that is not
// UTF-8 still throws EncodingError.
void repr_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "None";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "True" : "False";
      return;
    case Json::value_t::string:
      repr_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      out += big_integer_text(v);
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      write_number(out, v);
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) {
          out += ", ";
        }
        first = false;
        repr_value(out, e);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) {
          out += ", ";
        }
        first = false;
        repr_string(out, k);
        out += ": ";
        repr_value(out, e);
      }
      out += '}';
      return;
    }
    case Json::value_t::discarded:
      break;
  }
  out += "?";
}

}  // namespace

Json parse_json(std::string_view text, const ParseOptions& options) {
  // The parser's own message would quote the bad bytes, and a message must
  // itself be text.
  if (std::optional<std::size_t> bad = utf8_error_offset(text)) {
    throw JsonParseError("the text is not valid UTF-8 at byte " + std::to_string(*bad));
  }
  try {
    // Most of the work ends here; the rewrite below runs only after a failure. If there is nothing
    // to mark, the first error is rethrown unchanged.
    return parse_with(text, "", options);
  } catch (const JsonParseError&) {
    // An integer literal beyond the range of a double makes nlohmann give up;
    // it is still an integer, so read it again with such literals marked.
    std::string nonce = platform::to_hex(platform::random_bytes(16));
    std::string rewritten;
    // The marker is given here as a JSON escape, because a raw control character is not allowed
    // inside a JSON string, and below as the decoded byte that DomBuilder::string receives. The
    // two spellings must stay in step. The random nonce keeps a string of the input from beginning
    // with the marker except by chance.
    if (!mark_long_integers(text, "\\u0001long-integer:" + nonce + ":", options.overflowing_floats, rewritten)) {
      throw;
    }
    return parse_with(rewritten, "\x01long-integer:" + nonce + ":", options);
  }
}

bool is_big_integer(const Json& value) {
  // is_binary must come first, as get_binary throws on a value of another type.
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == BIG_INTEGER_SUBTYPE;
}

// The value must be binary, normally one for which is_big_integer holds; get_binary throws
// otherwise.
std::string big_integer_text(const Json& value) {
  // The binary payload holds the literal's characters.
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

// Stores the characters as given, including a leading '-', without checking that they form an
// integer.
Json make_big_integer(std::string digits) {
  return Json::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()), BIG_INTEGER_SUBTYPE);
}

// Gives Python type names for messages. An over-long integer reports "int" like any other, so its
// binary storage does not show.
const char* type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "NoneType";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "str";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    case Json::value_t::binary:
      return is_big_integer(value) ? "int" : "bytes";
    case Json::value_t::discarded:
      break;
  }
  return "object";
}

std::string dumps(const Json& value, const DumpOptions& options) {
  // compact counts only on a single line. With an indent the item separator has no trailing space,
  // since a line break follows it, and the key separator stays ": ".
  const bool tight = options.compact && options.indent < 0;
  Writer w{options.indent >= 0 || tight ? "," : ", ", tight ? ":" : ": ", options.ensure_ascii, options.sort_keys,
           options.indent};
  std::string out;
  w.write(out, value, 0);
  return out;
}

// A fixed form: no whitespace, raw UTF-8 and sorted names, so objects that differ only in member
// order give identical text.
std::string compact_sorted(const Json& value) {
  Writer w{",", ":", false, true, -1};
  std::string out;
  w.write(out, value, 0);
  return out;
}

std::string float_repr(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "Infinity" : "-Infinity";
  }
  // Shortest round-trip digits, laid out positionally when the
  // decimal exponent lies in [-4, 16), exponent form otherwise.
  char buf[64];
  // 1234.5 comes out as 1.2345e+03, which leads to digits "12345", exp 3 and decpt 4, and so to
  // "1234" + "." + "5".
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) {
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') {
      digits += c;
    }
  }
  int exp = 0;
  const char* exp_begin = sci.data() + e + 1;
  // from_chars accepts a leading '-' but not a '+'.
  if (*exp_begin == '+') {
    ++exp_begin;
  }
  std::from_chars(exp_begin, sci.data() + sci.size(), exp);
  // Stops at one digit so that zero keeps its "0" and ends up as 0.0, or -0.0 with the sign.
  while (digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
  }
  std::string out = negative ? "-" : "";
  int decpt = exp + 1;  // digits are d.ddd × 10^exp = 0.dddd × 10^decpt
  int n = static_cast<int>(digits.size());
  // 0.0001 has decpt -3 and stays positional, while 0.00001 has -4 and becomes 1e-05. At the other
  // end 1e15 is written out in full and 1e16 becomes 1e+16.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (decpt >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(decpt - n), '0');
      // The ".0" keeps a whole-numbered float recognisable as a float when the text is parsed
      // again.
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(decpt));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(decpt));
    }
    return out;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  int a = exp < 0 ? -exp : exp;
  // The exponent has at least two digits, as in 1e-05.
  if (a < 10) {
    out += '0';
  }
  out += std::to_string(a);
  return out;
}

std::string quoted(const Json& value) {
  std::string out;
  repr_value(out, value);
  return out;
}

std::string quoted(std::string_view text) {
  std::string out;
  repr_string(out, text);
  return out;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) {
      out += ", ";
    }
    repr_string(out, names[i]);
  }
  out += ']';
  return out;
}

bool is_utf8(std::string_view text) {
  return !utf8_error_offset(text).has_value();
}

// Returns the offset of the first byte of the first bad sequence, even when a later byte of that
// sequence is the one at fault, or nothing for valid or empty text.
std::optional<std::size_t> utf8_error_offset(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    if (i + 8 <= n) {
      // memcpy reads the eight bytes without needing alignment. A set top bit in one of them means
      // a non-ASCII byte, and the chunk is then examined byte by byte.
      std::uint64_t chunk;
      std::memcpy(&chunk, p + i, 8);
      if ((chunk & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t min;
    // C0 and C1 could only begin overlong forms, and F5 and above only code points past U+10FFFF,
    // so they are refused as lead bytes along with stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, min = 0x10000;
    } else {
      return i;
    }
    // A sequence cut off by the end of the text is an error, and the test keeps the loop below
    // within the buffer.
    if (i + len > n) {
      return i;
    }
    char32_t cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      unsigned cc = p[i + k];
      if ((cc & 0xC0) != 0x80) {
        return i;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    // min catches overlong forms the lead byte does not reveal: E0 80 80 decodes to 0, below
    // 0x800. ED A0 80 gives the surrogate D800, and F4 90 80 80 gives 0x110000; both are refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return i;
    }
    i += len;
  }
  return std::nullopt;
}

void check_utf8(std::string_view text) {
  if (std::optional<std::size_t> bad = utf8_error_offset(text)) {
    throw EncodingError("the text is not valid UTF-8 at byte " + std::to_string(*bad) +
                        " (an ill-formed sequence or an unpaired surrogate)");
  }
}

}  // namespace zeledge
