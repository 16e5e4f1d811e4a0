// Words as the FAQ and the market scout compare them: a word is a maximal
// run of at least 3 characters from the ASCII letters and digits and the
// Croatian letters č ć đ š ž with their capitals, compared in lower case.
// Lower case follows the characters' own case pairs (ASCII, Latin-1,
// Latin Extended-A, Greek, Cyrillic), never the byte-wise C locale. Text
// that is not well-formed UTF-8 keeps its bad bytes as non-letters. Pure and
// thread-safe.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kavzeledge {

// The text in lower case; characters without a lower-case pair are kept.
std::string lower_utf8(std::string_view text);

// The words of text in order, in lower case, repeats kept.
std::vector<std::string> words_of(std::string_view text);

// The distinct words of text less the stop words.
std::set<std::string> word_set(std::string_view text, const std::set<std::string>& stop_words);

}  // namespace kavzeledge
