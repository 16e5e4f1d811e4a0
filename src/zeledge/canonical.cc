/*
 * Encodes a JSON value as one deterministic byte string by walking it recursively and appending to
 * a single output string. Strings are checked and escaped, integers are range-checked, and object
 * members are put in UTF-16 key order, so member order in the input does not affect the result. A
 * value with no canonical form raises an exception, and the output string then keeps whatever was
 * appended before it. While descending, the walk links small path records on the stack, which are
 * turned into text only for an error message.
 */
#include "zeledge/canonical.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

namespace zeledge {
namespace {

const char HEX[] = "0123456789abcdef";

// Escapes in one pass; non-ASCII is copied through after validation.
void encode_string(std::string& out, std::string_view s) {
  // The whole string is validated before the opening quote is appended, so the loop can treat
  // bytes from 0x80 up as plain.
  check_utf8(s);
  out += '"';
  std::size_t run = 0;  // start of the pending run of plain bytes
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      continue;
    }
    // Flushes the plain bytes before this one and starts the next run after it. For a"b the quote
    // at i = 1 appends a and sets run to 2; the append after the loop adds b.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

std::string member_path(const std::string& parent, const std::string& key) {
  return parent + "." + key;
}

// Paths are built only when an error is raised; the walk keeps the pieces.
struct PathPiece {
  // Null for a child of the outermost value. Pieces live in the stack frames of encode_value, so
  // the links hold only while the walk is inside that child.
  const PathPiece* parent;
  const std::string* key;  // member key, or null for an array index
  std::size_t index;
};

// Recurses to the root first, so pieces come out outermost first: index 2 under member a gives
// $.a[2].
std::string render(const PathPiece* p) {
  if (p == nullptr) {
    return "$";
  }
  std::string base = render(p->parent);
  if (p->key != nullptr) {
    return member_path(base, *p->key);
  }
  return base + "[" + std::to_string(p->index) + "]";
}

// Each case that succeeds returns. A break means an integer out of range and leads to the shared
// throw after the switch.
void encode_value(std::string& out, const Json& v, const PathPiece* path) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::string:
      encode_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::number_float:
      throw CanonicalizationError("floats are not canonicalizable here at " + render(path) +
                                  " — carry monetary/quantitative values as strings or integers");
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // Compared as unsigned: cast to a signed type first, 2^64-1 would become -1 and pass.
      if (u > static_cast<std::uint64_t>(MAX_SAFE_INTEGER)) {
        break;
      }
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, u);
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      // The range is symmetric: -9007199254740991 is encoded and -9007199254740992 is refused.
      if (i > MAX_SAFE_INTEGER || i < -MAX_SAFE_INTEGER) {
        break;
      }
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, i);
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::binary:
      if (is_big_integer(v)) {
        break;
      }
      throw CanonicalizationError("non-canonicalizable type at " + render(path) + ": bytes");
    case Json::value_t::array: {
      out += '[';
      std::size_t i = 0;
      for (const auto& e : v) {
        if (i) {
          out += ',';
        }
        PathPiece piece{path, nullptr, i};
        encode_value(out, e, &piece);
        ++i;
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      const auto& members = v.get_ref<const Json::object_t&>();
      // Every key is checked before any value is encoded.
      std::vector<const std::pair<const std::string, Json>*> sorted;
      sorted.reserve(members.size());
      bool ordered = true;
      for (const auto& m : members) {
        check_utf8(m.first);
        // Equal neighbours also count as unordered, so sorting is skipped only when the keys
        // strictly ascend. The stored pointers refer into v, which stays unchanged during the
        // walk.
        if (!sorted.empty() && !utf16_key_less(sorted.back()->first, m.first)) {
          ordered = false;
        }
        sorted.push_back(&m);
      }
      if (!ordered) {
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto* a, const auto* b) { return utf16_key_less(a->first, b->first); });
      }
      out += '{';
      bool first = true;
      for (const auto* m : sorted) {
        if (!first) {
          out += ',';
        }
        first = false;
        encode_string(out, m->first);
        out += ':';
        PathPiece piece{path, &m->first, 0};
        encode_value(out, m->second, &piece);
      }
      out += '}';
      return;
    }
    case Json::value_t::discarded:
      throw CanonicalizationError("non-canonicalizable type at " + render(path) + ": discarded");
  }
  throw CanonicalizationError("integer out of safe range at " + render(path) +
                              ": abs(value) > MAX_SAFE_INTEGER (2**53-1); carry 64-bit IDs / nanosecond "
                              "timestamps / quantities as strings");
}

}  // namespace

// U+E000 (EE 80 80) comes before U+10000 (F0 90 80 80) in bytes, but its unit E000 is above the
// surrogate D800, so it must sort last; the two range tests below reverse the byte result.
bool utf16_key_less(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) {
    ++i;
  }
  if (i == n) {
    // A key that is a prefix of the other sorts first. Equal keys give false, as std::sort
    // requires of its comparison.
    return a.size() < b.size();
  }
  auto x = static_cast<unsigned char>(a[i]);
  auto y = static_cast<unsigned char>(b[i]);
  // Byte order is code-point order, which matches UTF-16 order except that
  // U+E000..U+FFFF (lead bytes EE, EF) sort after everything above U+FFFF
  // (lead bytes F0..F4), whose surrogate units start at D800. A first
  // difference inside a continuation byte means the same lead byte, so the
  // same range on both sides.
  bool x_high_bmp = x == 0xEE || x == 0xEF;
  bool y_high_bmp = y == 0xEE || y == 0xEF;
  if (x_high_bmp && y >= 0xF0) {
    return false;
  }
  if (y_high_bmp && x >= 0xF0) {
    return true;
  }
  return x < y;
}

void append_canonical_bytes(std::string& out, const Json& value) {
  encode_value(out, value, nullptr);
}

std::string canonical_bytes(const Json& value) {
  std::string out;
  out.reserve(256);
  encode_value(out, value, nullptr);
  return out;
}

}  // namespace zeledge
