/*
 * Checks how a comma-separated directive string becomes a Filter and how Filter::enabled answers
 * for a level, a target and an optional span. A table drives the static directives, a second test
 * drives directives with span and field parts, and the last two check the error text of
 * parse_directive and the stderr report of Filter::from_env. Skipped entries are counted through
 * the parse callback, apart from the probes.
 */
#include "cirrolux/common/log_filter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace cirrolux::log;

namespace {

struct Probe {
  Level level;
  const char* target;
  bool passes;
};

struct Case {
  const char* directives;
  int errors;  // entries skipped
  std::vector<Probe> probes;
};

// kSim and kWeb share their first segment, so one directive reaches both while a longer one splits
// them; kDev shares no prefix with either.
const char* const kSim = "cirroluxserver::application::simulator";
const char* const kWeb = "cirroluxserver::web_ui::app";
const char* const kDev = "vortan_cirroluxdevice::discovery";

}  // namespace

TEST(LogFilter, DirectiveTable) {
  const Case cases[] = {
      // Nothing valid: INFO alone.
      {"", 0, {{Level::Info, kSim, true}, {Level::Warn, kDev, true}, {Level::Debug, kSim, false}}},
      {"!!,=debug,cirroluxserver=verbose,a b",
       4,
       {{Level::Info, kSim, true}, {Level::Debug, kSim, false}, {Level::Trace, kDev, false}}},
      // A global level, any case.
      {"debug", 0, {{Level::Debug, kDev, true}, {Level::Trace, kDev, false}}},
      {"DeBuG", 0, {{Level::Debug, kWeb, true}, {Level::Trace, kWeb, false}}},
      {"off", 0, {{Level::Error, kSim, false}}},
      {"4", 0, {{Level::Debug, kSim, true}, {Level::Trace, kSim, false}}},
      // A target-only directive hides every other target: INFO is not added.
      {"cirroluxserver=debug", 0, {{Level::Debug, kWeb, true}, {Level::Error, kDev, false}}},
      // A bare target means every level of it.
      {"vortan_cirroluxdevice", 0, {{Level::Trace, kDev, true}, {Level::Error, kSim, false}}},
      // Prefix match on the text, the most specific directive wins.
      {"warn,cirroluxserver=trace,cirroluxserver::web_ui=error",
       0,
       {{Level::Trace, kSim, true},
        {Level::Warn, kWeb, false},
        {Level::Error, kWeb, true},
        {Level::Info, kDev, false},
        {Level::Warn, kDev, true}}},
      {"cirrolux=debug", 0, {{Level::Debug, kSim, true}, {Level::Debug, "cirro", false}}},
      {"info,cirroluxserver::application=off", 0, {{Level::Error, kSim, false}, {Level::Info, kWeb, true}}},
      // Only the bad entries are skipped.
      {"warn,cirroluxserver=chatty,vortan_cirroluxdevice=debug",
       1,
       {{Level::Info, kSim, false}, {Level::Warn, kSim, true}, {Level::Debug, kDev, true}}},
      // A later entry for the same target replaces the earlier one.
      {"cirroluxserver=debug,cirroluxserver=error", 0, {{Level::Warn, kSim, false}, {Level::Error, kSim, true}}},
      {" debug , ,", 0, {{Level::Debug, kSim, true}}},
  };
  for (auto& c : cases) {
    int errors = 0;
    // The callback fires once per skipped entry, and parsing goes on with the rest.
    auto f = Filter::parse(c.directives, [&](std::string_view, std::string_view) { ++errors; });
    EXPECT_EQ(errors, c.errors) << c.directives;
    // A null span leaves only directives without a span part to decide. Matching is a text prefix,
    // not whole path segments: the case naming only part of kSim's first segment still reaches
    // kSim, but not a target shorter than the directive.
    for (auto& p : c.probes)
      EXPECT_EQ(f.enabled(p.level, p.target, nullptr), p.passes)
          << "directives \"" << c.directives << "\": " << level_name(p.level) << " " << p.target;
  }
}

TEST(LogFilter, SpanDirectivesEnableEventsInsideMatchingSpans) {
  auto listener = Span::root("device_listener_task", {{"config", DebugText{"ListenerConfig"}}});
  auto handler = Span(listener, "device_handle_task", {{"addr", DebugText{"127.0.0.1:50000"}}});
  auto other = Span::root("discovery_task");
  const char* dev = "vortan_cirroluxdevice::device_listener::device";

  // Debug passes only when the span chain holds device_handle_task; the listener span alone does
  // not, and the global warn still lets Warn through.
  auto f = Filter::parse("warn,[device_handle_task]=debug");
  EXPECT_TRUE(f.enabled(Level::Debug, dev, handler.get()));
  EXPECT_FALSE(f.enabled(Level::Trace, dev, handler.get()));
  EXPECT_FALSE(f.enabled(Level::Debug, dev, listener.get()));
  EXPECT_FALSE(f.enabled(Level::Debug, dev, other.get()));
  EXPECT_TRUE(f.enabled(Level::Warn, dev, other.get()));

  // An outer span counts too; the target narrows it.
  auto g = Filter::parse("vortan_cirroluxdevice[device_listener_task]=trace");
  // The handler span sits inside the listener span, so it matches through its parent; g has no
  // global level, so other targets and a null span get nothing.
  EXPECT_TRUE(g.enabled(Level::Trace, dev, handler.get()));
  EXPECT_FALSE(g.enabled(Level::Error, "cirroluxserver", handler.get()));
  EXPECT_FALSE(g.enabled(Level::Error, dev, nullptr));

  // A span part may require a field value, as addr does, or only a field name, as {config} does; a
  // span that differs only in its addr value fails.
  auto h = Filter::parse("[device_handle_task{addr=127.0.0.1:50000}]=debug,[{config}]=info");
  EXPECT_TRUE(h.enabled(Level::Debug, dev, handler.get()));
  EXPECT_TRUE(h.enabled(Level::Info, dev, listener.get()));
  auto elsewhere = Span(listener, "device_handle_task", {{"addr", DebugText{"127.0.0.1:50001"}}});
  EXPECT_FALSE(h.enabled(Level::Debug, dev, elsewhere.get()));
  // Both entries have a span part, so none lands among the static directives.
  EXPECT_EQ(h.span_directives().size(), 2u);
  EXPECT_TRUE(h.static_directives().empty());
}

TEST(LogFilter, ParseErrorsNameTheEntry) {
  struct Bad {
    const char* entry;
    const char* error_start;
  } cases[] = {
      {"cirroluxserver=loud", "error parsing level filter"},
      {"=info", "invalid filter directive"},
      {"a b=info", "invalid filter directive"},
      {"[device_handle_task=info", "invalid filter directive"},
  };
  for (auto& c : cases) {
    // rfind at position 0 checks that the error text starts with the expected prefix.
    auto d = parse_directive(c.entry);
    ASSERT_FALSE(d.ok()) << c.entry;
    EXPECT_EQ(d.error().rfind(c.error_start, 0), 0u) << c.entry << ": " << d.error();
  }
}

TEST(LogFilter, FromEnvReportsSkippedEntriesOnStderr) {
  // The last argument overwrites any set value; the bad entry is skipped while the valid debug
  // entry still applies.
  setenv("VORTAN_LOG", "cirroluxserver=loud,debug", 1);
  ::testing::internal::CaptureStderr();
  auto f = Filter::from_env("VORTAN_LOG");
  auto err = ::testing::internal::GetCapturedStderr();
  // The report names the skipped entry in backquotes, then the parse error.
  EXPECT_EQ(err.rfind("ignoring `cirroluxserver=loud`: error parsing level filter", 0), 0u) << err;
  EXPECT_TRUE(f.enabled(Level::Debug, "cirroluxserver", nullptr));

  unsetenv("VORTAN_LOG");
  // An unset variable falls back to INFO, like an empty directive string.
  auto unset = Filter::from_env("VORTAN_LOG");
  EXPECT_TRUE(unset.enabled(Level::Info, "cirroluxserver", nullptr));
  EXPECT_FALSE(unset.enabled(Level::Debug, "cirroluxserver", nullptr));
}
