// The resource sampler: its passes over a scripted system, the /proc reader
// over fixture folders, the disk walk and the request side.
#include <gtest/gtest.h>

#include <fstream>

#include "host_test_util.hpp"
#include "kova_host/resources.hpp"

namespace kova_host::resources {
namespace {

using namespace std::chrono_literals;
const kova_rt::Instant kT0{1000s};

class ScriptedProbe final : public SystemProbe {
 public:
  std::optional<CpuTicks> ticks = CpuTicks{0, 0};
  std::int32_t self = 100;
  std::vector<std::int32_t> kids;
  std::map<std::int32_t, ProcessUsage> usage;
  unsigned cpus = 2;
  std::size_t children_asked_max = 0;

  std::optional<CpuTicks> cpu_ticks() override { return ticks; }
  std::int32_t own_pid() override { return self; }
  std::vector<std::int32_t> children(std::int32_t, std::size_t max) override {
    children_asked_max = max;
    return kids;
  }
  std::optional<ProcessUsage> process(std::int32_t pid) override {
    auto it = usage.find(pid);
    if (it == usage.end()) return std::nullopt;
    return it->second;
  }
  unsigned processors() override { return cpus; }
  MemoryFigures memory() override { return {8000, 9000}; }
  DiskFigures root_disk() override { return {500, 200}; }
};

TEST(ResourceSampler, FirstPassHasNoFigureThenCpuSharesWithinBounds) {
  ScriptedProbe probe;
  Sampler sampler(probe);
  probe.ticks = CpuTicks{100, 1000};
  probe.usage[100] = {0, 4096};
  EXPECT_FALSE(sampler.pass({}, kT0));  // no previous ticks

  // 150 busy of 200 ticks: 75 %. The process used 1.5 s of CPU in 1 s on 2
  // processors: 75 % of all processors.
  probe.ticks = CpuTicks{250, 1200};
  probe.usage[100] = {1'500'000'000, 4096};
  auto s = sampler.pass({}, kT0 + 1s);
  ASSERT_TRUE(s);
  EXPECT_FLOAT_EQ(s->cpu_total_pct, 75.0f);
  EXPECT_FLOAT_EQ(s->cpu_kova_pct, 75.0f);
  EXPECT_EQ(s->memory_kova_bytes, 4096u);
  EXPECT_EQ(s->memory_total_bytes, 8000u);
  EXPECT_EQ(s->memory_used_bytes, 8000u);  // never above the total
  EXPECT_EQ(s->disk_total_bytes, 500u);
  EXPECT_EQ(s->disk_used_bytes, 200u);
  EXPECT_EQ(probe.children_asked_max, kMaxChildren);

  // Many busy processes: both shares stay at 100 at most.
  probe.cpus = 0;  // unknown: counts as one
  probe.ticks = CpuTicks{1250, 1300};
  probe.usage[100] = {9'500'000'000, 4096};
  s = sampler.pass({}, kT0 + 2s);
  ASSERT_TRUE(s);
  EXPECT_LE(s->cpu_total_pct, 100.0f);
  EXPECT_FLOAT_EQ(s->cpu_kova_pct, 100.0f);

  // Unchanged ticks keep the last figure; unreadable ticks publish none.
  s = sampler.pass({}, kT0 + 3s);
  ASSERT_TRUE(s);
  EXPECT_LE(s->cpu_total_pct, 100.0f);
  probe.ticks.reset();
  EXPECT_FALSE(sampler.pass({}, kT0 + 4s));
}

// Processes the daemon cannot read count through fresh agent reports only;
// a process seen for the first time contributes rate 0.
TEST(ResourceSampler, AgentReportsStandInOnlyWhileFresh) {
  ScriptedProbe probe;
  probe.cpus = 1;
  Sampler sampler(probe);
  Sampler::Inputs in;
  in.agent_pids = {1, 0, -3, 300, 300};  // below 2 never counts; duplicates once
  in.reports[300] = {0, 1000, kT0};
  probe.ticks = CpuTicks{0, 100};
  (void)sampler.pass(in, kT0);
  probe.ticks = CpuTicks{50, 200};
  auto s = sampler.pass(in, kT0 + 1s);  // same report: the previous rate (0)
  ASSERT_TRUE(s);
  EXPECT_EQ(s->memory_kova_bytes, 1000u);
  EXPECT_FLOAT_EQ(s->cpu_kova_pct, 0.0f);

  in.reports[300] = {500'000'000, 2000, kT0 + 2s};  // 0.5 s of CPU in 2 s
  probe.ticks = CpuTicks{60, 300};
  s = sampler.pass(in, kT0 + 3s);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->memory_kova_bytes, 2000u);
  EXPECT_FLOAT_EQ(s->cpu_kova_pct, 25.0f);

  // 10 s after it arrived the report counts for nothing.
  probe.ticks = CpuTicks{70, 400};
  s = sampler.pass(in, kT0 + 12s);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->memory_kova_bytes, 0u);
  EXPECT_FLOAT_EQ(s->cpu_kova_pct, 0.0f);
}

TEST(ResourceSampler, RootsNormaliseNestedAndRepeated) {
  const std::vector<std::filesystem::path> roots = {"/b/c", "/a", "/b", "/a/x/y", "/a", "/ab", "/b/c/d"};
  EXPECT_EQ(normalise_roots(roots), (std::vector<std::filesystem::path>{"/a", "/ab", "/b"}));
}

TEST(ResourceSampler, DiskWalkCountsOnceAndStopsAtTheCap) {
  testing::TempDir dir;
  const auto root = dir.path() / "root";
  std::filesystem::create_directories(root / "sub");
  for (int i = 0; i < 5; ++i) std::ofstream(root / "sub" / std::to_string(i)) << std::string(5000, 'x');
  std::filesystem::create_symlink("/", root / "link");  // not followed

  const auto once = walk_disk_usage({root});
  EXPECT_GT(once, 5u * 4096);
  EXPECT_EQ(walk_disk_usage({root, root / "sub", root}), once);
  EXPECT_EQ(walk_disk_usage({root / std::string("a\0b", 3)}), 0u);
  // A cap of 3 visits the root, then two entries at most.
  EXPECT_LT(walk_disk_usage({root}, 3), once);
  EXPECT_GT(walk_disk_usage({root}, 1), 0u);  // the root alone
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string stat_line(int pid, const std::string& comm, int ppid, unsigned long utime, unsigned long stime) {
  std::string s = std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid);
  for (int field = 5; field <= 13; ++field) s += " 0";
  return s + " " + std::to_string(utime) + " " + std::to_string(stime) + " 0 0 20 0 1\n";
}

TEST(ProcProbe, ReadsTicksProcessesChildrenAndMemory) {
  testing::TempDir proc;
  write_file(proc.path() / "stat", "cpu  10 2 3 100 5 1 1 0 0 0\ncpu0 1 1 1 1\n");
  write_file(proc.path() / "meminfo", "MemTotal:       1000 kB\nMemFree:  1 kB\nMemAvailable:    250 kB\n");
  // A command name with spaces and a parenthesis does not shift the fields.
  write_file(proc.path() / "42" / "stat", stat_line(42, "a) (b", 7, 300, 100));
  write_file(proc.path() / "42" / "status", "Name:\ta) (b\nVmPeak:\t  900 kB\nVmRSS:\t      64 kB\n");
  write_file(proc.path() / "43" / "stat", stat_line(43, "x", 7, 1, 1));  // no status
  write_file(proc.path() / "44" / "stat", stat_line(44, "y", 8, 1, 1));
  write_file(proc.path() / "self-not-a-pid" / "stat", stat_line(45, "z", 7, 1, 1));

  auto probe = proc_probe(proc.path());
  const auto ticks = probe->cpu_ticks();
  ASSERT_TRUE(ticks);
  EXPECT_EQ(ticks->busy, 10u + 2 + 3 + 1 + 1);
  EXPECT_EQ(ticks->total, ticks->busy + 100 + 5);

  const auto usage = probe->process(42);
  ASSERT_TRUE(usage);
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  EXPECT_EQ(usage->cpu_time_ns, 400 * (1'000'000'000 / hz));
  EXPECT_EQ(usage->footprint_bytes, 64u * 1024);
  EXPECT_FALSE(probe->process(43));
  EXPECT_FALSE(probe->process(99));

  auto kids = probe->children(7, kMaxChildren);
  std::sort(kids.begin(), kids.end());
  EXPECT_EQ(kids, (std::vector<std::int32_t>{42, 43}));
  EXPECT_EQ(probe->children(7, 1).size(), 1u);
  // Where the kernel lists each thread's children, the lists are read
  // instead of every process's parent (44's stat names another parent).
  write_file(proc.path() / "7" / "task" / "7" / "children", "42 43 ");
  write_file(proc.path() / "7" / "task" / "9" / "children", "44 ");
  write_file(proc.path() / "7" / "task" / "10" / "children", "");
  kids = probe->children(7, kMaxChildren);
  std::sort(kids.begin(), kids.end());
  EXPECT_EQ(kids, (std::vector<std::int32_t>{42, 43, 44}));
  EXPECT_EQ(probe->children(7, 2).size(), 2u);

  const auto mem = probe->memory();
  EXPECT_EQ(mem.total, 1000u * 1024);
  EXPECT_EQ(mem.used, 750u * 1024);

  auto empty = proc_probe(proc.path() / "missing");
  EXPECT_FALSE(empty->cpu_ticks());
  EXPECT_EQ(empty->memory().total, 0u);
}

// The request side: agents polled at most every 2 s, one thread at a time,
// a failed start retried by the next call, the snapshot handed out as kept.
TEST(ResourceRequests, PollSpacingThreadStartAndSnapshot) {
  ResourcesState state;
  int starts = 0;
  bool start_ok = false;
  std::vector<bool> polls;
  auto agents = [&](bool poll) {
    polls.push_back(poll);
    return std::vector<std::int32_t>{7, 8};
  };
  auto start = [&] {
    ++starts;
    return start_ok;
  };
  EXPECT_FALSE(request(state, kT0, agents, start));
  EXPECT_FALSE(state.running.load());  // the start failed
  start_ok = true;
  (void)request(state, kT0 + 1s, agents, start);
  EXPECT_TRUE(state.running.load());
  (void)request(state, kT0 + 2s, agents, start);  // a thread exists: no second start
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(polls, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(state.agent_pids, (std::vector<std::int32_t>{7, 8}));
  EXPECT_EQ(state.last_request, kT0 + 2s);

  state.snapshot = ResourceSnapshot{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(request(state, kT0 + 3s, agents, start), state.snapshot);
}

// The thread's body: passes while asked, ends 10 s after the last request
// and clears `running`; 1.1 s after the first pass, 2 s after the others.
TEST(ResourceRequests, SamplerEndsAfterTenIdleSeconds) {
  auto state = std::make_shared<ResourcesState>();
  kova_rt::ManualClock clock;
  ScriptedProbe probe;
  state->last_request = clock.now();
  state->running = true;
  std::vector<kova_rt::Duration> pauses;
  int pass = 0;
  sample_resources(state, probe, clock, [&](kova_rt::Duration d) {
    pauses.push_back(d);
    probe.ticks = CpuTicks{static_cast<std::uint64_t>(++pass) * 10, static_cast<std::uint64_t>(pass) * 100};
    clock.advance(d);
  });
  EXPECT_FALSE(state->running.load());
  ASSERT_GE(pauses.size(), 2u);
  EXPECT_EQ(pauses[0], kova_rt::Duration(1100ms));
  EXPECT_EQ(pauses[1], kova_rt::Duration(2s));
  // Passes at 0, 1.1, 3.1, 5.1, 7.1 and 9.1 s; the one due at 11.1 s ends it.
  EXPECT_EQ(pauses.size(), 6u);
  ASSERT_TRUE(state->snapshot);
  EXPECT_FLOAT_EQ(state->snapshot->cpu_total_pct, 10.0f);
}

}  // namespace
}  // namespace kova_host::resources
