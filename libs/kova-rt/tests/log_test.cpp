#include "kova_rt/log.hpp"

#include <gtest/gtest.h>

namespace kova_rt::log {
namespace {

struct Case {
  const char* env;  // nullptr: variable absent
  const char* target;
  Level level;
  bool passes;
};

TEST(LogFilter, DirectiveRules) {
  const Case cases[] = {
      // Absent, unparsable or invalid UTF-8: "info".
      {nullptr, "kova_hostd", Level::Info, true},
      {nullptr, "kova_hostd", Level::Debug, false},
      {"kova_net=loud", "kova_net", Level::Info, true},
      {"kova_net=loud", "kova_net", Level::Debug, false},
      {"not a target", "x", Level::Info, true},
      {"\xff\xfe", "kova_hostd", Level::Info, true},
      {"\xff\xfe", "kova_hostd", Level::Debug, false},
      // Set but empty: nothing passes.
      {"", "kova_hostd", Level::Error, false},
      // A bare level applies to every target.
      {"warn", "kova_rt", Level::Warn, true},
      {"warn", "kova_rt", Level::Info, false},
      {"WARN", "kova_rt", Level::Warn, true},
      // A bare target lets every level of it through, and nothing else.
      {"kova_net", "kova_net", Level::Trace, true},
      {"kova_net", "kova_hostd", Level::Error, false},
      // A target covers its submodules, not names that merely share a prefix.
      {"kova_net=debug", "kova_net::attempt", Level::Debug, true},
      {"kova_net=debug", "kova_network", Level::Error, false},
      {"kova_net=debug", "kova", Level::Error, false},
      // The most specific directive wins, whatever the order.
      {"kova_net=debug,kova_net::attempt=error", "kova_net::attempt::driver", Level::Warn, false},
      {"kova_net::attempt=error,kova_net=debug", "kova_net::path", Level::Debug, true},
      {"info,kova_net=error", "kova_net", Level::Warn, false},
      {"kova_net=error,info", "kova_session", Level::Info, true},
      // Of two directives for one target the later one holds.
      {"kova_net=error,kova_net=trace", "kova_net", Level::Trace, true},
      // Blanks around items and empty items are tolerated.
      {" kova_net = debug , warn ,", "kova_net", Level::Debug, true},
      // off silences a target.
      {"info,kova_net=off", "kova_net", Level::Error, false},
  };
  for (const Case& c : cases) {
    const Filter f = Filter::from_env_value(c.env);
    EXPECT_EQ(f.enabled(c.target, c.level), c.passes)
        << "KOVA_LOG=" << (c.env ? c.env : "<absent>") << " target=" << c.target
        << " level=" << level_name(c.level);
  }
}

TEST(LogFilter, ParseRefusesMalformedDirectives) {
  for (const char* bad : {"kova_net=", "=debug", "kova_net=debug=1", "kova net", "kova_net:::x", "a::", "::a"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
  }
}

TEST(LogRender, OneLinePerEventWithQuotedFields) {
  const std::string line = render(Level::Warn, "kova_hostd", "bad\nthing",
                                  {{"path", "/tmp/a b"}, {"n", "3"}, {"empty", ""}, {"q", "say \"hi\""}});
  // The empty field is left out.
  EXPECT_EQ(line, " WARN kova_hostd: bad\\nthing path=\"/tmp/a b\" n=3 q=\"say \\\"hi\\\"\"");
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(LogRender, ControlBytesAreEscaped) {
  const std::string line = render(Level::Info, "t", std::string("a\x01\x7f", 3), {{"k", std::string("\x1b[31m")}});
  EXPECT_EQ(line, " INFO t: a\\x01\\x7f k=\"\\x1b[31m\"");
}

TEST(Logger, FormatsFieldsOnlyWhenEnabled) {
  struct Loud {};
  init(*Filter::parse("kova_test=warn"));
  const Logger logger("kova_test");
  EXPECT_FALSE(enabled("kova_test", Level::Info));
  EXPECT_TRUE(enabled("kova_test::sub", Level::Error));
  logger.info("dropped", kv("n", 1));
  logger.warn("kept", kv("n", 2), kv("s", std::string("x y")));
  init(Filter::from_env_value(nullptr));
}

}  // namespace
}  // namespace kova_rt::log
