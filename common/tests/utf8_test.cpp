#include "cirrolux/common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cirrolux {
namespace {

TEST(Utf8Lossy, EachMaximalSubpartOfABrokenSequenceBecomesOneReplacement) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {{"a\0b", 3}, {"a\0b", 3}},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      // The first and last code point of each length and around the surrogates.
      {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // a byte-order mark is text like any other
      {"\x80", "\uFFFD"},
      {"\xBF\xBF", "\uFFFD\uFFFD"},
      {"\xFF", "\uFFFD"},
      {"\xFE\xFF", "\uFFFD\uFFFD"},
      {"\xF5\x80", "\uFFFD\uFFFD"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},  // overlong lead bytes start nothing
      {"\xC1\xBF", "\uFFFD\uFFFD"},
      {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},  // overlong: the second byte is out of range
      {"\xF0\x80\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xF0\x80\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // a surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xC3", "\uFFFD"},
      {"\xE2\x82", "\uFFFD"},  // a good start cut short is one replacement
      {"\xF0\x9F\x98", "\uFFFD"},
      {"\xE2\x82"
       "A",
       "\uFFFDA"},
      {"\xF0\x9F\x98"
       "A",
       "\uFFFDA"},
      {"\xF0\x9F\xF0\x9F\x98\x80", "\uFFFD\xF0\x9F\x98\x80"},
      {"\xC3\xC3\xA9", "\uFFFD\xC3\xA9"},
      {"a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text);
  }
}

TEST(Utf8Lossy, KeepsValidTextAndGivesValidTextForAnyTwoBytes) {
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      const std::string in{static_cast<char>(a), static_cast<char>(b)};
      const auto out = decode_utf8_lossy(in);
      ASSERT_TRUE(is_valid_utf8(out)) << a << " " << b;
      if (is_valid_utf8(in)) {
        ASSERT_EQ(out, in) << a << " " << b;
      }
    }
  }
}

}  // namespace
}  // namespace cirrolux
