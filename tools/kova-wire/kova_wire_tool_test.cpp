// Runs the kova-wire tool as a process on messages of the test schema.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

struct ToolRun {
  int status;
  std::string out;
};

ToolRun run(const std::string& args, const std::string& input) {
  // CTest runs each test case as its own process, in parallel: the files
  // carry the process id so that runs never share them.
  const std::string dir = ::testing::TempDir();
  const std::string tag = std::to_string(::getpid());
  const std::string in = dir + "kova_wire_in." + tag + ".bin";
  const std::string out = dir + "kova_wire_out." + tag + ".bin";
  std::ofstream(in, std::ios::binary) << input;
  const std::string cmd = std::string(KOVA_WIRE_TOOL) + " " + args + " < " + in + " > " + out + " 2>/dev/null";
  const int raw = std::system(cmd.c_str());
  std::ifstream f(out, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  std::remove(in.c_str());
  std::remove(out.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, s.str()};
}

// u32 = 5, password = "hunter2", unknown field 100 = 1.
const std::string kMessage = std::string("\x18\x05\xe2\x03\x07hunter2\xa0\x06\x01", 15);

TEST(KovaWireTool, PrintsTheTextRenderingWithoutSecrets) {
  const ToolRun r = run("kova.test.v1.AllKinds", kMessage);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("u32: 5"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("password: <redacted>"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
}

TEST(KovaWireTool, ReencodesInTheChosenProfile) {
  EXPECT_EQ(run("kova.test.v1.AllKinds --reencode", kMessage).out, kMessage);
  const ToolRun strict = run("kova.test.v1.AllKinds --profile strict --reencode", kMessage);
  EXPECT_EQ(strict.status, 0);
  EXPECT_EQ(strict.out, kMessage.substr(0, 12));  // the unknown field is gone
}

TEST(KovaWireTool, FailsOnBadInputAndUsage) {
  EXPECT_EQ(run("kova.test.v1.AllKinds", "\x72\x02\xc0\x80").status, 1);           // not UTF-8
  EXPECT_EQ(run("kova.test.v1.AllKinds --profile strict", "\x0d\x01\x00\x00\x00").status, 1);  // wrong wire type
  EXPECT_EQ(run("kova.test.v1.Nope", "").status, 2);
  EXPECT_EQ(run("kova.test.v1.AllKinds --profile lax", "").status, 2);
  EXPECT_EQ(run("", "").status, 2);
}

// A local API WriteSecret: utf8_secret "hunter2" (field 1). Local types render
// as their type name alone; --dump shows the fields, still without secrets.
TEST(KovaWireTool, LocalTypesPrintTheirNameUnlessDumped) {
  const std::string secret = std::string("\x0a\x07hunter2", 9);
  const ToolRun plain = run("kova.local.v1.WriteSecret", secret);
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "kova.local.v1.WriteSecret\n");
  const ToolRun dumped = run("kova.local.v1.WriteSecret --dump", secret);
  EXPECT_EQ(dumped.status, 0);
  EXPECT_NE(dumped.out.find("<redacted>"), std::string::npos) << dumped.out;
  EXPECT_EQ(dumped.out.find("hunter2"), std::string::npos) << dumped.out;
  EXPECT_EQ(run("kova.local.v1.WriteSecret --dump --reencode", secret).status, 2);
}

}  // namespace
