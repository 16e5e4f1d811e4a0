/*
 * Trims the front first and then the back of what remains, one white space character at a time.
 * The result is a view into the caller's text and is valid only as long as that text.
 */
#include "zeledge/text.h"

namespace zeledge {
namespace {

bool ascii_space(unsigned char c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
}

// Byte length of a white space character starting at text[i], or 0.
std::size_t space_at(std::string_view text, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  std::size_t left = text.size() - i;
  if (ascii_space(at(0))) {
    return 1;
  }
  if (left >= 2 && at(0) == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) {
    return 2;
  }
  if (left < 3) {
    return 0;
  }
  unsigned char a = at(0), b = at(1), c = at(2);
  bool space = (a == 0xE1 && b == 0x9A && c == 0x80) ||  // U+1680
               (a == 0xE2 && b == 0x80 && ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF)) ||
               (a == 0xE2 && b == 0x81 && c == 0x9F) ||  // U+205F
               (a == 0xE3 && b == 0x80 && c == 0x80);    // U+3000
  return space ? 3 : 0;
}

// Byte length of a white space character ending at text[end - 1], or 0.
std::size_t space_before(std::string_view text, std::size_t end) {
  // Tries the lengths 1 to 3 and accepts only a character that fills the tail exactly. For the
  // bytes 41 C2 A0, n = 1 sees a lone A0 and fails, n = 2 matches, and the caller moves its end
  // back by two.
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    if (space_at(text.substr(0, end), end - n) == n) {
      return n;
    }
  }
  return 0;
}

}  // namespace

std::string_view strip_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    std::size_t n = space_at(text.substr(0, end), begin);
    if (n == 0) {
      break;
    }
    begin += n;
  }
  while (end > begin) {
    std::size_t n = space_before(text.substr(begin), end - begin);
    if (n == 0) {
      break;
    }
    end -= n;
  }
  return text.substr(begin, end - begin);
}

}  // namespace zeledge
