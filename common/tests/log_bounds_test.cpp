// What keeps a peer from growing the log without bound: peer text cut to a
// fixed size, and repeated lines thinned out.
#include "cirrolux/common/log_text.hpp"
#include "cirrolux/common/repeat_limiter.hpp"
#include "cirrolux/common/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace cirrolux;
using namespace std::chrono_literals;

namespace {

std::string times(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace

TEST(PeerText, CutAt512BytesWhereACharacterStarts) {
  const std::string a511(511, 'a'), a510(510, 'a'), a509(509, 'a'), a508(508, 'a');
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"short", "short"},
      {std::string(512, 'a'), std::string(512, 'a')},
      {std::string(513, 'a'), std::string(512, 'a') + "…"},
      {std::string(1'000'000, 'a'), std::string(512, 'a') + "…"},
      // A character that crosses the limit goes whole.
      {a510 + "\u00e9", a510 + "\u00e9"},
      {a511 + "\u00e9", a511 + "…"},
      {a510 + "\u20ac" + "x", a510 + "…"},
      {a509 + "\U0001F600" + "x", a509 + "…"},
      {a508 + "\U0001F600" + "x", a508 + "\U0001F600" + "…"},
      {times("\u20ac", 200), times("\u20ac", 170) + "…"},
      // Bytes that are not UTF-8 are cut after at most three steps back.
      {std::string(600, '\x80'), std::string(509, '\x80') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(log::peer_text(c.in), c.out);
  }
  // Whatever the offset of a four-byte character, the result stays UTF-8.
  for (std::size_t pad = 0; pad < 4; ++pad) {
    auto cut = log::peer_text(std::string(pad, 'p') + times("\U0001F600", 300));
    EXPECT_TRUE(is_valid_utf8(cut)) << pad;
    EXPECT_LE(cut.size(), 512u + 3u);
  }
}

TEST(RepeatLimiter, FirstTenThenOncePerIntervalWithTheCountLeftOut) {
  log::RepeatLimiter limit(10, 1s);
  const auto t0 = log::RepeatLimiter::Clock::time_point{} + 5s;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(limit.admit(t0), std::optional<std::uint64_t>(0)) << i;
  for (int i = 0; i < 37; ++i) EXPECT_EQ(limit.admit(t0 + 10ms * i), std::nullopt) << i;
  EXPECT_EQ(limit.admit(t0 + 999ms), std::nullopt);
  // The interval counts from the last one that passed.
  EXPECT_EQ(limit.admit(t0 + 1s), std::optional<std::uint64_t>(38));
  EXPECT_EQ(limit.admit(t0 + 1500ms), std::nullopt);
  EXPECT_EQ(limit.admit(t0 + 1999ms), std::nullopt);
  EXPECT_EQ(limit.admit(t0 + 2s), std::optional<std::uint64_t>(2));
  // Sparse repeats pass one by one with nothing left out; the first ten
  // do not come back.
  EXPECT_EQ(limit.admit(t0 + 10s), std::optional<std::uint64_t>(0));
  EXPECT_EQ(limit.admit(t0 + 20s), std::optional<std::uint64_t>(0));
  EXPECT_EQ(limit.admit(t0 + 20s), std::nullopt);
}

TEST(RepeatLimiter, OnceThenEveryTenSeconds) {
  for (std::size_t first : {0u, 1u}) {
    SCOPED_TRACE(first);
    log::RepeatLimiter limit(first, 10s);
    const auto t0 = log::RepeatLimiter::Clock::time_point{};
    std::vector<std::uint64_t> passed;
    // One occurrence every 100 ms for 25 s.
    for (int i = 0; i < 250; ++i)
      if (auto n = limit.admit(t0 + 100ms * i)) passed.push_back(*n);
    EXPECT_EQ(passed, (std::vector<std::uint64_t>{0, 99, 99}));
  }
}

TEST(RepeatLimiter, CountText) {
  EXPECT_EQ(log::more_since_last(0), "");
  EXPECT_EQ(log::more_since_last(37), " (37 more since the last)");
}
