/*
 * Checks the agent's input parsing without starting the program: command-line options, the
 * capability read from standard input, the fake session text and the synthetic screen size. Most
 * tests are tables that run one parser over many inputs. Usage errors come back as an exit status
 * with text, whereas a bad capability or session gives an empty optional and a bad size gives the
 * default. The capability cases go through a real pipe, so line reading and parsing are tested
 * together.
 */
#include "kova_agent/args.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kova_agent {
namespace {

// Taking a vector lets each test write its arguments as a braced list; the program name is not
// part of it.
std::variant<AgentArgs, ArgsExit> parse(std::vector<std::string_view> args) { return parse_agent_args(args); }

TEST(AgentArgsTest, AcceptsEveryOptionInBothForms) {
  auto r = parse({"--ipc", "/tmp/a.sock", "--fake", "--synthetic-vt", "--fake-session=501:7:ABC", "--login-window"});
  ASSERT_TRUE(std::holds_alternative<AgentArgs>(r));
  const auto& a = std::get<AgentArgs>(r);
  EXPECT_EQ(a.ipc, "/tmp/a.sock");
  EXPECT_TRUE(a.fake);
  EXPECT_TRUE(a.synthetic_vt);
  EXPECT_EQ(a.fake_session, "501:7:ABC");
  EXPECT_TRUE(a.login_window);

  // The second form joins the value with `=`. This run also shows that the flags are off and the
  // session unset unless given.
  auto plain = parse({"--ipc=/x"});
  ASSERT_TRUE(std::holds_alternative<AgentArgs>(plain));
  EXPECT_FALSE(std::get<AgentArgs>(plain).fake);
  EXPECT_FALSE(std::get<AgentArgs>(plain).login_window);
  EXPECT_FALSE(std::get<AgentArgs>(plain).fake_session);
}

TEST(AgentArgsTest, UsageErrorsExitWithStatusTwoOnStandardError) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view says;
  };
  // The first two rows show that `--ipc` is required even when other options are present; the
  // later ones supply it so that a different error is reached.
  const Case cases[] = {
      {{}, "the following required arguments were not provided:\n  --ipc <IPC>"},
      {{"--fake"}, "the following required arguments were not provided:"},
      {{"--ipc", "/x", "--check-screen"}, "unexpected argument '--check-screen' found"},
      {{"--ipc"}, "a value is required for '--ipc <IPC>' but none was supplied"},
      {{"--ipc", "/x", "--ipc", "/y"}, "cannot be used multiple times"},
      {{"--ipc", "/x", "--fake=yes"}, "unexpected value 'yes' for '--fake'"},
      {{"--ipc", "/x", "stray"}, "unexpected argument 'stray' found"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(r)) << c.says;
    const auto& e = std::get<ArgsExit>(r);
    EXPECT_EQ(e.status, 2) << c.says;
    // Usage errors must leave the standard output text empty, so a script reading that stream
    // never takes an error for a result.
    EXPECT_TRUE(e.out.empty());
    EXPECT_TRUE(e.err.starts_with("error: ")) << e.err;
    EXPECT_NE(e.err.find(c.says), std::string::npos) << e.err;
    EXPECT_NE(e.err.find("Usage: kova-agent"), std::string::npos) << e.err;
  }
}

TEST(AgentArgsTest, HelpAndVersionGoToStandardOutput) {
  // Help works without the required `--ipc`, so it has to be handled before the check for missing
  // options.
  for (std::string_view flag : {"--help", "-h"}) {
    auto r = parse({flag});
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(r));
    const auto& e = std::get<ArgsExit>(r);
    EXPECT_EQ(e.status, 0);
    EXPECT_TRUE(e.out.starts_with("Per GUI login: capture, encode, input, clipboard, focus"));
    EXPECT_NE(e.out.find("Synthetic platform (tests, CI)"), std::string::npos);
    EXPECT_TRUE(e.err.empty());
  }
  for (std::string_view flag : {"--version", "-V"}) {
    auto r = parse({"--ipc", "/x", flag});
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(r));
    EXPECT_EQ(std::get<ArgsExit>(r).out, "kova-agent 0.1.0\n");
  }
}

// Feeds `input` through a pipe whose write end is then closed.
std::vector<std::string> lines_of(const std::string& input) {
  // The input is written before anything reads it, so it must fit in the pipe's buffer or the
  // write would block forever. Closing the write end lets the reader see the end of input.
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  EXPECT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(p[1]);
  auto lines = read_input_lines(p[0]);
  ::close(p[0]);
  return lines;
}

TEST(CapabilityTest, StandardInputTable) {
  const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  std::string upper = hex;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  LaunchCapability expected;
  for (int i = 0; i < 32; ++i) expected[i] = static_cast<std::uint8_t>(i);
  struct Case {
    std::string input;
    bool has;
  };
  // Only the first line counts. Surrounding blanks, a carriage return and upper case are accepted,
  // but it must then be exactly 64 hex digits. An empty first line is not skipped, so a valid
  // second line does not help.
  const Case cases[] = {
      {hex + "\n", true},
      {hex, true},  // no line feed before the end
      {hex + "\r\n", true},
      {"  " + upper + " \t\n", true},
      {hex + "\nmore\n", true},
      {hex.substr(1) + "\n", false},  // 63 digits
      {hex + "0\n", false},           // 65 digits
      {"\n" + hex + "\n", false},     // empty first line
      {hex.substr(0, 63) + "g\n", false},
      {"", false},
      {"\xff\xfe\n" + hex + "\n", false},  // not UTF-8: reading stops
  };
  for (const auto& c : cases) {
    auto cap = parse_capability(lines_of(c.input));
    EXPECT_EQ(cap.has_value(), c.has) << c.input;
    // The extra test of `cap` avoids dereferencing an empty optional after the expectation above
    // has already failed.
    if (c.has && cap) {
      EXPECT_EQ(*cap, expected);
    }
  }
}

TEST(CapabilityTest, ReadsAtMostEightLinesAndTreatsAClosedInputAsTheEnd) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string ten = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
  ASSERT_EQ(::write(p[1], ten.data(), ten.size()), static_cast<ssize_t>(ten.size()));
  // The write end stays open: eight lines end the reading anyway.
  auto lines = read_input_lines(p[0]);
  // The ninth and tenth lines are not returned, and the last one kept is "8".
  EXPECT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines.back(), "8");
  ::close(p[0]);
  ::close(p[1]);
  // An invalid descriptor gives no lines, just like an input that is at its end.
  EXPECT_TRUE(read_input_lines(-1).empty());
  const int null_fd = ::open("/dev/null", O_RDONLY);
  EXPECT_TRUE(read_input_lines(null_fd).empty());
  ::close(null_fd);
}

TEST(FakeSessionTest, ClaimTable) {
  struct Case {
    std::string_view text;
    std::optional<ClaimedSession> claim;
  };
  // The text splits at the first two colons, so the name may be empty or hold colons itself:
  // `x:7:a:b` gives 7 and `a:b`. The first part is not checked. The number must fit 32 bits, so
  // 4294967295 passes and 4294967296 does not.
  const Case cases[] = {
      {"501:7:ABC", ClaimedSession{7, "ABC"}},
      {"501:7:", ClaimedSession{7, ""}},
      {"x:7:a:b", ClaimedSession{7, "a:b"}},
      {"501:+7:u", ClaimedSession{7, "u"}},
      {"501:4294967295:u", ClaimedSession{4294967295u, "u"}},
      {"501:7", std::nullopt},
      {"501:x:ABC", std::nullopt},
      {"501::ABC", std::nullopt},
      {"501:-7:ABC", std::nullopt},
      {"501:4294967296:u", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_fake_session(c.text), c.claim) << c.text;
}

TEST(SyntheticSizeTest, SizeTable) {
  struct Case {
    const char* value;
    SyntheticSize size;
  };
  // Each side must lie between 64 and 8192 inclusive. One bad side discards both, so 63x100 gives
  // 1280x720 and not 1280x100.
  const Case cases[] = {
      {"1920x1080", {1920, 1080}}, {"64x8192", {64, 8192}},  {"+640x+480", {640, 480}}, {"63x100", {1280, 720}},
      {"8193x600", {1280, 720}},   {"1920", {1280, 720}},    {"axb", {1280, 720}},      {"1920x", {1280, 720}},
      {"", {1280, 720}},           {nullptr, {1280, 720}},   {"100x100x1", {1280, 720}},
  };
  // The null case needs its own label because streaming a null char pointer is undefined.
  for (const auto& c : cases) EXPECT_EQ(parse_synthetic_size(c.value), c.size) << (c.value ? c.value : "(unset)");
}

}  // namespace
}  // namespace kova_agent
