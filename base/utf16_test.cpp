#include "base/utf16.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Conversion {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

// Each way round: plain, two-, three- and four-byte sequences (the last a surrogate pair).
TEST(Utf16, ConvertsEveryLengthBothWays) {
  const Conversion cases[] = {
      {"ascii", "Tovra-PC", u"Tovra-PC"},
      {"two bytes", "B\xC3\xBCro", u"B\u00FCro"},
      {"three bytes", "\xE2\x80\xBA", u"\u203A"},
      {"four bytes", "\xF0\x9F\x93\xB7", u"\U0001F4F7"},
      {"empty", "", u""},
  };
  for (const Conversion& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16);
    EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8);
  }
}

// Broken input never ends the text early or passes through as something else.
TEST(Utf16, IllFormedInputBecomesReplacementCharacters) {
  EXPECT_EQ(utf8_to_utf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(utf8_to_utf16("\xC0\xAF"), u"\uFFFD\uFFFD") << "overlong";
  EXPECT_EQ(utf8_to_utf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD") << "encoded surrogate";
  EXPECT_EQ(utf8_to_utf16("x\xE2\x80"), u"x\uFFFD\uFFFD") << "cut short";
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t{0xD800}) + u"z"), "\xEF\xBF\xBDz") << "lone surrogate";
}

}  // namespace
}  // namespace base
