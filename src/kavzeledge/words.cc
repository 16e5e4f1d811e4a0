/*
 * Splits UTF-8 text into lower-case words by decoding one character at a time, mapping it and
 * encoding it again. lower_utf8() and words_of() both step by the length decode() reports, which
 * is at least 1, so their loops also end on malformed input. lower_utf8() copies a byte it cannot
 * decode, while words_of() ends the current word there. word_set() filters what words_of()
 * returns. Nothing is kept between calls.
 */
#include "kavzeledge/words.h"

#include <cstdint>
#include <optional>

namespace kavzeledge {

namespace {

// One decoded character and its length in bytes; nothing for a byte that
// starts no well-formed character.
struct Decoded {
  std::optional<char32_t> cp;
  std::size_t length = 1;
};

// i must be below s.size(). A failed decode leaves length at 1, so the caller resumes at the next
// byte and still finds a valid character behind a bad one.
Decoded decode(std::string_view s, std::size_t i) {
  unsigned char b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  std::size_t n;
  char32_t cp;
  // The smallest code point that needs n bytes; less is an overlong form. Bytes C0 AF give 0x2F,
  // below 0x80, and are refused.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (i + n > s.size()) {
    return {};
  }
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      return {};
    }
    // Each continuation byte adds 6 bits: C4 8D starts with 4 and gives (4 << 6) | 0x0D = 0x10D,
    // the letter č.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {};
  }
  return {cp, n};
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Simple lower-case mapping of the scripts a member writes in.
char32_t lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') {
    return c + 0x20;
  }
  if (c < 0xC0) {
    return c;
  }
  if ((c <= 0xDE && c != 0xD7)) {
    return c + 0x20;
  }
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130) {
      return 'i';
    }
    if (c == 0x178) {
      return 0xFF;
    }
    // Capitals and small letters alternate here, but the parity changes by range: Č is even, 0x10C
    // to 0x10D, while Ž is odd, 0x17D to 0x17E. Code points in the gaps, such as 0x138, stay as
    // they are.
    bool even_upper = (c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if ((even_upper && c % 2 == 0) || (odd_upper && c % 2 == 1)) {
      return c + 1;
    }
    return c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) {
    return c + 0x20;
  }
  if (c >= 0x410 && c <= 0x42F) {
    return c + 0x20;
  }
  if (c >= 0x400 && c <= 0x40F) {
    return c + 0x50;
  }
  return c;
}

bool is_word_char(char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  switch (c) {
    case U'č':
    case U'ć':
    case U'đ':
    case U'š':
    case U'ž':
    case U'Č':
    case U'Ć':
    case U'Đ':
    case U'Š':
    case U'Ž':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string lower_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Decoded d = decode(text, i);
    if (d.cp) {
      encode(lower(*d.cp), out);
    } else {
      out += text[i];
    }
    i += d.length;
  }
  return out;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  std::size_t letters = 0;
  auto finish = [&] {
    // Counts characters, not bytes: "čaj" has 3 and is kept, while "šć" has 2 in its 4 bytes and
    // is dropped.
    if (letters >= 3) {
      out.push_back(word);
    }
    word.clear();
    letters = 0;
  };
  for (std::size_t i = 0; i < text.size();) {
    Decoded d = decode(text, i);
    if (d.cp && is_word_char(*d.cp)) {
      encode(lower(*d.cp), word);
      ++letters;
    } else {
      finish();
    }
    i += d.length;
  }
  // Text may end inside a word, with no separator to close it.
  finish();
  return out;
}

std::set<std::string> word_set(std::string_view text, const std::set<std::string>& stop_words) {
  std::set<std::string> out;
  for (std::string& w : words_of(text)) {
    // Words are in lower case by now, so a stop word with a capital matches nothing.
    if (stop_words.count(w) == 0) {
      out.insert(std::move(w));
    }
  }
  return out;
}

}  // namespace kavzeledge
