/*
 * Checks how text is split into lower-case search words and how UTF-8 is lower-cased, including
 * Serbo-Croatian letters, other scripts and bytes that are not valid UTF-8.
 */
#include "kavzeledge/words.h"

#include <gtest/gtest.h>

namespace {

TEST(Words, RunsOfThreeLettersInLowerCase) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"What is VORTAN?", {"what", "vortan"}},
      {"ab abc a1b2", {"abc", "a1b2"}},
      {"DOBAVLJAČ ČELIKA, Đuro i ŠŽĆ", {"dobavljač", "čelika", "đuro", "šžć"}},
      {"čćđšž ČĆĐŠŽ", {"čćđšž", "čćđšž"}},
      {"32-byte HANDSHAKE_MADE", {"byte", "handshake", "made"}},
      {"café naïve", {"caf", "na"}},  // é and ï are not word letters
      {"x\xff\xfeyzw abc", {"yzw", "abc"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got = kavzeledge::words_of(c.text);
    // "na" is too short once ï splits it.
    std::vector<std::string> want;
    // Drops expected pieces below three bytes: {"caf", "na"} becomes {"caf"}.
    for (const std::string& w : c.words) {
      if (w.size() >= 3) {
        want.push_back(w);
      }
    }
    EXPECT_EQ(got, want) << c.text;
  }
  // Stop words are matched after lower-casing, so one entry removes all three spellings.
  EXPECT_EQ(kavzeledge::word_set("the The THE steel", {"the"}), (std::set<std::string>{"steel"}));
}

TEST(Words, LowerCaseFollowsTheCharacters) {
  EXPECT_EQ(kavzeledge::lower_utf8("KUPAC DOBAVLJAČ ŽELJEZO"), "kupac dobavljač željezo");
  // The multiplication sign lies among the Latin-1 capitals but has no lower case.
  EXPECT_EQ(kavzeledge::lower_utf8("ÀÉÖØÞ ×"), "àéöøþ ×");
  EXPECT_EQ(kavzeledge::lower_utf8("ĆĐŁŃŹŻŸ"), "ćđłńźżÿ");
  EXPECT_EQ(kavzeledge::lower_utf8("ΑΒΓ ДЖЯ ЁЂ"), "αβγ джя ёђ");
  // An invalid byte passes through unchanged, and the letter after it is still lowered.
  EXPECT_EQ(kavzeledge::lower_utf8("a\xffZ"), "a\xffz");
}

}  // namespace
