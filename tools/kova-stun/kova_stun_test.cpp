// The kova-stun tool against the loopback STUN server.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "kova_test/fake_stun_server.hpp"

namespace {

using kova_net::SocketAddr;
using kova_net::testing::FakeStunServer;

struct ToolRun {
  // Stays -1 when the tool could not be started through the pipe or did not exit normally.
  int code = -1;
  std::string out;
};

ToolRun run(const std::string& arg) {
  ToolRun r;
  // Standard error is merged in because the usage text goes there. The argument is put in single
  // quotes, so it must not contain one itself.
  const std::string cmd = std::string(KOVA_STUN_TOOL) + " '" + arg + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), buf.size(), p) != nullptr) r.out += buf.data();
  // Reading to the end first keeps the tool from blocking on a full pipe. `pclose` returns a wait
  // status, which has to be unpacked to get the exit code.
  const int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(KovaStunTool, PrintsTheMappedAddressAsTheDaemonLogsIt) {
  for (bool v6 : {false, true}) {
    FakeStunServer server(FakeStunServer::Mode::Answer, v6);
    server.set_mapped(*SocketAddr::parse(v6 ? "[2001:db8::5]:40000" : "203.0.113.5:40000"));
    const ToolRun r = run(server.addr().to_string());
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("INFO kova_net::gather: mapped address server=" + server.addr().to_string() +
                         (v6 ? " mapped=[2001:db8::5]:40000" : " mapped=203.0.113.5:40000")),
              std::string::npos)
        << r.out;
    // One answered request must be enough, without a retransmission.
    EXPECT_EQ(server.requests(), 1u);
  }
}

TEST(KovaStunTool, ReportsErrorsAndBadArguments) {
  FakeStunServer server(FakeStunServer::Mode::Error);
  ToolRun r = run(server.addr().to_string());
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("WARN kova_net::gather: no mapped address server=" + server.addr().to_string() +
                       " error=\"error response 400 Bad Request\""),
            std::string::npos)
      << r.out;

  // In turn: no port, brackets without a port, an IPv6 address without brackets, and an empty
  // host. Parsing rejects them all before any name lookup.
  for (const char* bad : {"127.0.0.1", "[::1]", "::1:3478", ":3478"}) {
    r = run(bad);
    EXPECT_EQ(r.code, 1) << bad << r.out;
    EXPECT_NE(r.out.find("error=\"expected HOST:PORT\""), std::string::npos) << bad << r.out;
  }
  r = run("--help");
  // Code 2 sets a usage error apart from a failed query, which gives 1.
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.out.find("usage: kova-stun HOST:PORT"), std::string::npos);
}

}  // namespace
