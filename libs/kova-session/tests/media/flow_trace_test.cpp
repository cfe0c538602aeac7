/*
 * Checks the CSV trace of flow figures: how a row is formatted, how often rows are written and how
 * the file gets its name. Tests that touch the disk open a trace in a temporary directory of their
 * own and compare the file's text with the expected header and rows. Opening writes the header and
 * takes the first free name built from a fixed wall time; recording then adds rows timed from the
 * first one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kova_session/media/flow_trace.hpp"

namespace kova_session {
namespace {

using namespace std::chrono_literals;

// Declare it before any trace that writes into it: locals are destroyed in reverse order, so the
// directory is removed last.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kova-flow-trace-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A missing file and an empty one both give an empty string, so only a comparison with real text
// shows that the file exists.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const kova_rt::WallTime kTraceWall{std::chrono::milliseconds(1'700'000'000'123)};

TEST(FlowTrace, HeaderAndRowFormat) {
  EXPECT_EQ(kFlowTraceHeader.size(), 184u);
  RateSnapshot r;
  r.target_bps = 2'500'499;
  r.estimate_bps = 3'000'600;
  r.queue_delay = 12'345us;
  r.backlog = 7'600us;
  r.loss = 0.012345;
  r.expired = 1;
  r.retx = 2;
  r.probes = 3;
  r.sent = 4;
  r.other = 5;
  r.stall = 255;
  r.tokens = 1499.6;
  LinkStats l;
  l.rate_limit_bps = 5'999'999;
  l.cwnd = 64'000;
  l.rtt = 23'460us;
  l.queue = 6;
  l.sent_bytes = 7;
  l.lost = 8;
  // Rounding differs by column: the estimate 3'000'600 rounds up to 3001, while the rate limit
  // 5'999'999 is cut to 5999. The 0 between them belongs to a field left at its default.
  EXPECT_EQ(format_flow_trace_row(42, RouteKind::RelayUdp, r, l),
            "42,RelayUdp,2500,3001,0,5999,64000,23.5,12.3,0.0123,8,6,1,2,4,7,8,3,255,5,1500\n");
}

TEST(FlowTrace, RowsAtMostEvery100Ms) {
  TempDir dir;
  auto trace = FlowTrace::open(dir.path, kTraceWall);
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->path().filename(), "flow-1700000000123.csv");
  struct stat st {};
  ASSERT_EQ(::lstat(trace->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Row times count from the first recorded instant, so this large origin must show up as 0 in the
  // file.
  const kova_rt::Instant origin{std::chrono::seconds(1000)};
  // Rows offered at 0, 40, 90, 100 and 150 ms: written at 0 and 100 only.
  for (auto at : {0ms, 40ms, 90ms, 100ms, 150ms, 99ms}) trace->record(origin + at, RouteKind::DirectLan, {}, {});
  // Ten offers per 5 ms tick over one second give ten rows.
  for (int i = 0; i < 200; ++i) trace->record(origin + 200ms + i * 5ms, RouteKind::DirectLan, {}, {});
  // The trace is still open here, so its rows must reach the file without waiting for the close.
  // The last offer is at 1195 ms, which makes 1100 the last row.
  const auto text = slurp(trace->path());
  std::vector<std::string> t_ms;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line + "\n", kFlowTraceHeader);
  while (std::getline(lines, line)) t_ms.push_back(line.substr(0, line.find(',')));
  EXPECT_EQ(t_ms, (std::vector<std::string>{"0", "100", "200", "300", "400", "500", "600", "700", "800", "900",
                                            "1000", "1100"}));
}

TEST(FlowTrace, HeaderOnlyWhenNoRowAndNoFileWithoutDirectory) {
  TempDir dir;
  std::filesystem::path path;
  {
    auto trace = FlowTrace::open(dir.path, kTraceWall);
    ASSERT_TRUE(trace);
    path = trace->path();
  }
  EXPECT_EQ(slurp(path), kFlowTraceHeader);
  EXPECT_EQ(FlowTrace::open(dir.path / "missing", kTraceWall), nullptr);
}

// A link planted under the name is left alone: the trace goes to the next name.
TEST(FlowTrace, DoesNotFollowAPlantedLink) {
  TempDir dir;
  const auto victim = dir.path / "victim";
  { std::ofstream(victim) << "keep"; }
  std::filesystem::create_symlink(victim, dir.path / flow_trace_name(kTraceWall));
  {
    auto trace = FlowTrace::open(dir.path, kTraceWall);
    ASSERT_TRUE(trace);
    EXPECT_EQ(trace->path().filename(), "flow-1700000000123-1.csv");
  }
  EXPECT_EQ(slurp(victim), "keep");
}

// Sessions started in one millisecond get a file each; none is truncated.
TEST(FlowTrace, TwoTracesInOneMillisecondKeepTheirOwnFiles) {
  TempDir dir;
  const RateSnapshot rate;
  const LinkStats link;
  auto first = FlowTrace::open(dir.path, kTraceWall);
  // Recorded before the second open, so an open that truncated the file would lose this row.
  first->record(kova_rt::Instant{1s}, RouteKind::DirectLan, rate, link);
  auto second = FlowTrace::open(dir.path, kTraceWall);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->path().filename(), "flow-1700000000123.csv");
  EXPECT_EQ(second->path().filename(), "flow-1700000000123-1.csv");
  const auto first_path = first->path();
  first.reset();
  second.reset();
  EXPECT_EQ(slurp(first_path), std::string(kFlowTraceHeader) + format_flow_trace_row(0, RouteKind::DirectLan, rate, link));

  // "-1" to "-100" taken as well: no trace, and nothing is overwritten.
  for (unsigned i = 2; i <= kFlowTraceSuffixes; ++i) std::ofstream(dir.path / flow_trace_name(kTraceWall, i)) << "x";
  // Closing the two traces left their files in place, so no candidate name is free and open gives
  // null.
  EXPECT_EQ(FlowTrace::open(dir.path, kTraceWall), nullptr);
  EXPECT_EQ(slurp(dir.path / flow_trace_name(kTraceWall, kFlowTraceSuffixes)), "x");
}

}  // namespace
}  // namespace kova_session
