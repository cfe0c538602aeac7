/*
 * Measures CPU, memory and disk use, both of the machine and of a chosen set of processes, while
 * someone keeps asking. request() records the time of the ask and the agents' pids in
 * ResourcesState, returns the snapshot left by an earlier pass and starts a sampler when none is
 * running. The sampler loop copies its inputs under the state's mutex, runs Sampler::pass without
 * it, stores the result, sleeps, and ends once requests have stopped for kIdleEnd. CPU figures are
 * differences between two passes, so a new sampler's first pass gives no snapshot.
 */
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "kova_host/resources.hpp"

namespace kova_host::resources {

namespace {

// Reads a whole file into `out`, reusing its storage; false when unreadable.
// Files under /proc report no size, so it reads until the end.
bool read_into(const char* path, std::string& out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  bool ok = true;
  for (;;) {
    const std::size_t have = out.size();
    out.resize(have + 4096);
    const ssize_t n = ::read(fd, out.data() + have, 4096);
    if (n < 0 && errno == EINTR) {
      // Drops the 4096 bytes just added, so the retry appends at the same place and no zero bytes
      // stay in the text.
      out.resize(have);
      continue;
    }
    if (n <= 0) {
      out.resize(have);
      // Zero is the end of the file; a negative count is a failure, and `out` then still holds
      // what was read before it.
      ok = n == 0;
      break;
    }
    out.resize(have + static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

std::optional<std::string> read_text(const std::filesystem::path& p) {
  std::string text;
  if (!read_into(p.c_str(), text)) return std::nullopt;
  return text;
}

// Accepts a token only when all of it is one decimal number that fits: "42" passes, while "",
// "-1", "12a" and an overflowing value give nullopt. The folder scans below rely on this to pass
// over names such as "self".
std::optional<std::uint64_t> to_u64(std::string_view t) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// Splits the first line only. The views point into the caller's text and die when that text is
// changed.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\n') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
    // Ends at the newline, which neither inner loop steps over; without this the outer loop would
    // stay on it forever.
    if (i < line.size() && line[i] == '\n') break;
  }
  return out;
}

// The fields of /proc/<pid>/stat after the command name: state is [0], ppid
// [1], utime [11], stime [12].
std::optional<std::vector<std::string_view>> stat_fields(std::string_view text) {
  // The last ')' is the one that closes the command name, since the name may hold spaces and
  // parentheses of its own: "7 (a) b) S 1" must give "S", "1".
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  return words(text.substr(close + 1));
}

// The value in kB of `key` in a "Key:   N kB" listing, in bytes.
std::optional<std::uint64_t> kb_field(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const auto line = text.substr(at, end - at);
    // The colon right after the key keeps a key from matching a longer name that starts with it.
    // "VmRSS:  2048 kB" gives the words "2048" and "kB", and so 2,097,152 bytes.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      auto w = words(line.substr(key.size() + 1));
      if (w.empty()) return std::nullopt;
      auto v = to_u64(w[0]);
      if (!v) return std::nullopt;
      return *v * 1024;
    }
    at = end + 1;
  }
  return std::nullopt;
}

// The probe over a proc folder at root_; the pid, the processor count, the tick rate and the root
// disk come from system calls instead. Several methods read into the one scratch_ buffer, so calls
// must not overlap, and views from stat_fields hold only until the next read.
class ProcProbe final : public SystemProbe {
 public:
  explicit ProcProbe(std::filesystem::path root) : root_(std::move(root)) {}

  std::optional<CpuTicks> cpu_ticks() override {
    auto text = read_text(root_ / "stat");
    if (!text) return std::nullopt;
    auto w = words(*text);
    if (w.size() < 5 || w[0] != "cpu") return std::nullopt;
    std::uint64_t v[8] = {};
    // Needs the label and at least four counters; later ones missing from a short line stay 0.
    // Fields past the eighth are left out, as Linux already counts guest time within user and
    // nice.
    for (std::size_t i = 0; i < 8 && i + 1 < w.size(); ++i) {
      auto n = to_u64(w[i + 1]);
      if (!n) return std::nullopt;
      v[i] = *n;
    }
    // user nice system idle iowait irq softirq steal
    CpuTicks t;
    // Idle and iowait count towards the total only. "cpu 100 0 50 800 50 0 0 0" gives busy 150 and
    // total 1000.
    t.busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    t.total = t.busy + v[3] + v[4];
    return t;
  }

  std::int32_t own_pid() override { return static_cast<std::int32_t>(::getpid()); }

  std::vector<std::int32_t> children(std::int32_t pid, std::size_t max) override {
    std::vector<std::int32_t> out;
    if (listed_children(pid, max, out)) return out;
    // Without the kernel's child lists: every process's parent, read from
    // its stat file, one pass of the process folder.
    DIR* dir = ::opendir(root_.c_str());
    if (dir == nullptr) return out;
    std::string path = root_.native();
    if (path.empty() || path.back() != '/') path += '/';
    const std::size_t base = path.size();
    while (out.size() < max) {
      const dirent* e = ::readdir(dir);
      if (e == nullptr) break;
      auto child = to_u64(e->d_name);
      if (!child || *child == 0 || *child > 0x7fffffff) continue;
      // Cuts the shared path buffer back to the folder, so each entry's name replaces the one
      // before.
      path.resize(base);
      path += e->d_name;
      path += "/stat";
      // A process may end between the listing and this read; it is skipped and the scan goes on.
      if (!read_into(path.c_str(), scratch_)) continue;
      auto f = stat_fields(scratch_);
      if (!f || f->size() < 2) continue;
      auto ppid = to_u64((*f)[1]);
      if (ppid && *ppid == static_cast<std::uint64_t>(pid)) out.push_back(static_cast<std::int32_t>(*child));
    }
    ::closedir(dir);
    return out;
  }

  // The children the kernel lists for each thread of `pid` (a child is
  // listed under the thread that started it). False when the kernel keeps
  // no such lists, and the caller scans instead.
  bool listed_children(std::int32_t pid, std::size_t max, std::vector<std::int32_t>& out) {
    std::string path = (root_ / std::to_string(pid) / "task").native();
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return false;
    path += '/';
    const std::size_t base = path.size();
    bool listed = false;
    while (out.size() < max) {
      const dirent* e = ::readdir(dir);
      if (e == nullptr) break;
      if (!to_u64(e->d_name)) continue;
      path.resize(base);
      path += e->d_name;
      path += "/children";
      if (!read_into(path.c_str(), scratch_)) continue;
      // One readable list is enough, even an empty one: a process without children then returns
      // true and spares the caller the full scan.
      listed = true;
      for (auto w : words(scratch_)) {
        auto child = to_u64(w);
        // The limit is tested again here because a single thread's list can hold more children
        // than there is room for.
        if (child && *child != 0 && *child <= 0x7fffffff && out.size() < max) {
          out.push_back(static_cast<std::int32_t>(*child));
        }
      }
    }
    ::closedir(dir);
    return listed;
  }

  std::optional<ProcessUsage> process(std::int32_t pid) override {
    const std::string dir = (root_ / std::to_string(pid)).native() + '/';
    if (!read_into((dir + "stat").c_str(), scratch_)) return std::nullopt;
    auto f = stat_fields(scratch_);
    if (!f || f->size() < 13) return std::nullopt;
    // Both times become numbers before "status" is read below, because that read overwrites
    // scratch_, which the fields point into.
    auto utime = to_u64((*f)[11]);
    auto stime = to_u64((*f)[12]);
    if (!utime || !stime) return std::nullopt;
    // The footprint is the resident set, the figure an agent reports about
    // itself, so a process counts the same whichever way it is read. The
    // kernel keeps it as a counter; the proportional figure of smaps_rollup
    // walks the whole address space on every read.
    if (!read_into((dir + "status").c_str(), scratch_)) return std::nullopt;
    auto rss = kb_field(scratch_, "VmRSS");
    // A process without a VmRSS line, such as a kernel thread or a zombie, yields no usage at all
    // rather than a footprint of 0.
    if (!rss) return std::nullopt;
    long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) hz = 100;
    ProcessUsage u;
    // At 100 ticks a second one tick is 10,000,000 ns, so 250 user and 50 system ticks make 3
    // seconds.
    u.cpu_time_ns = (*utime + *stime) * (1'000'000'000ULL / static_cast<std::uint64_t>(hz));
    u.footprint_bytes = *rss;
    return u;
  }

  unsigned processors() override {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // Zero stands for an unknown count; Sampler::pass then reckons with one processor.
    return n > 0 ? static_cast<unsigned>(n) : 0;
  }

  MemoryFigures memory() override {
    auto text = read_text(root_ / "meminfo");
    if (!text) return {};
    auto total = kb_field(*text, "MemTotal");
    if (!total) return {};
    auto available = kb_field(*text, "MemAvailable");
    MemoryFigures m;
    m.total = *total;
    // The comparison keeps the unsigned subtraction from wrapping when the available figure
    // exceeds the total.
    if (available) m.used = *available < *total ? *total - *available : 0;
    return m;
  }

  DiskFigures root_disk() override {
    struct statfs s {};
    if (::statfs("/", &s) != 0) return {};
    const auto block = static_cast<std::uint64_t>(s.f_frsize ? s.f_frsize : s.f_bsize);
    const auto blocks = static_cast<std::uint64_t>(s.f_blocks);
    const auto free = static_cast<std::uint64_t>(s.f_bfree);
    // Used space is whatever is not free: 1000 blocks of 4096 bytes with 400 free give 4,096,000
    // total and 2,457,600 used.
    return {blocks * block, (blocks > free ? blocks - free : 0) * block};
  }

 private:
  std::filesystem::path root_;
  std::string scratch_;
};

// Compares whole path components, so /data2 does not lie under /data, while a path lies under
// itself. The test is on the text alone; links are not resolved.
bool lies_under(const std::filesystem::path& p, const std::filesystem::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty() && std::next(ri) == root.end()) return true;  // trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

}  // namespace

// Leaves no root inside another, so that walk_disk_usage counts no subtree twice. Sorting puts a
// folder ahead of what lies below it, so looking at the roots already kept is enough: {/a/b, /c,
// /a, /a} becomes {/a, /c}.
std::vector<std::filesystem::path> normalise_roots(std::vector<std::filesystem::path> roots) {
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  std::vector<std::filesystem::path> kept;
  for (auto& r : roots) {
    const bool inside = std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return lies_under(r, k); });
    if (!inside) kept.push_back(std::move(r));
  }
  return kept;
}

// Walks depth first with a stack of its own. lstat counts a symbolic link as itself and never
// follows it, so a link cannot lead the walk out of the roots or round in a circle. An entry that
// cannot be read adds nothing.
std::uint64_t walk_disk_usage(const std::vector<std::filesystem::path>& roots, std::size_t cap) {
  auto stack = normalise_roots(roots);
  std::uint64_t total = 0;
  std::size_t visited = 0;
  while (!stack.empty() && visited < cap) {
    const auto path = std::move(stack.back());
    stack.pop_back();
    ++visited;
    struct stat st {};
    const auto& text = path.native();
    // A path with a NUL inside would be cut short by c_str() and name some other file.
    if (text.find('\0') != std::string::npos || ::lstat(text.c_str(), &st) != 0) continue;
    // st_blocks counts units of 512 bytes whatever the file system's block size, and gives the
    // space allocated, not the file's length: 8 blocks are 4096 bytes.
    total += static_cast<std::uint64_t>(st.st_blocks) * 512;
    if (!S_ISDIR(st.st_mode)) continue;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      // Entries waiting count against the cap as well as those visited, which bounds the stack in
      // a huge folder. With a cap of 10 and one root, at most 8 of its entries are pushed.
      if (stack.size() + visited + 1 >= cap) break;
      stack.push_back(it->path());
    }
  }
  return total;
}

std::unique_ptr<SystemProbe> proc_probe(std::filesystem::path proc_root) {
  return std::make_unique<ProcProbe>(std::move(proc_root));
}

// One measurement. It leaves the tick counters, the per-process entries and the last disk total
// behind for the next pass, so passes must run one after another.
std::optional<ResourceSnapshot> Sampler::pass(const Inputs& inputs, kova_rt::Instant now) {
  // CPU of the whole machine.
  auto ticks = probe_.cpu_ticks();
  if (!ticks) return std::nullopt;
  // Counters that stood still or went backwards leave the earlier percentage in place. Busy going
  // from 150 to 200 while total goes from 1000 to 1200 gives 25 %.
  if (prev_ticks_ && !(ticks->busy == prev_ticks_->busy && ticks->total == prev_ticks_->total) &&
      ticks->total > prev_ticks_->total && ticks->busy >= prev_ticks_->busy) {
    const double pct = static_cast<double>(ticks->busy - prev_ticks_->busy) * 100.0 /
                       static_cast<double>(ticks->total - prev_ticks_->total);
    cpu_total_pct_ = static_cast<float>(std::min(pct, 100.0));
  }
  prev_ticks_ = *ticks;

  // The product's processes: this one, its children, the agents.
  const auto self = probe_.own_pid();
  std::vector<std::int32_t> pids{self};
  for (auto c : probe_.children(self, kMaxChildren))
    if (c > 0) pids.push_back(c);
  for (auto a : inputs.agent_pids)
    if (a >= 2) pids.push_back(a);
  // An agent may also be a child of this process; without removing duplicates its usage would be
  // added twice.
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());

  // Replaces pids_ at the end, so entries of processes not measured in this pass are dropped.
  std::map<std::int32_t, PidEntry> seen;
  double rates = 0;
  std::uint64_t footprints = 0;
  for (auto pid : pids) {
    std::uint64_t cpu_ns = 0, footprint = 0;
    kova_rt::Instant at = now;
    if (auto u = probe_.process(pid)) {
      cpu_ns = u->cpu_time_ns;
      footprint = u->footprint_bytes;
    } else if (auto r = inputs.reports.find(pid);
               r != inputs.reports.end() && (r->second.received > now || now - r->second.received < kReportFresh)) {
      cpu_ns = r->second.cpu_time_ns;
      footprint = r->second.footprint_bytes;
      // A report is dated by its arrival, not by this pass, so its rate is taken over the time
      // between two reports.
      at = r->second.received;
    } else {
      continue;
    }
    double rate = 0;
    if (auto prev = pids_.find(pid); prev != pids_.end()) {
      const auto& p = prev->second;
      const double elapsed = std::chrono::duration<double>(at - p.at).count();
      // The same report met again keeps its rate. A CPU time lower than before, as when a pid has
      // been reused, gives 0, and so does a pid met for the first time. Rates are CPU nanoseconds
      // per second.
      if (at == p.at) rate = p.rate;
      else if (at < p.at || cpu_ns < p.cpu_ns || !(elapsed > 0)) rate = 0;
      else rate = static_cast<double>(cpu_ns - p.cpu_ns) / elapsed;
    }
    seen[pid] = PidEntry{at, cpu_ns, rate};
    rates += rate;
    footprints += footprint;
  }
  pids_ = std::move(seen);

  ResourceSnapshot s;
  unsigned cpus = probe_.processors();
  if (cpus == 0) cpus = 1;
  // 2e9 CPU nanoseconds per second, two processors' worth, on 8 processors is 25 %.
  s.cpu_kova_pct = static_cast<float>(std::clamp(rates / 1e9 / cpus * 100.0, 0.0, 100.0));
  s.memory_kova_bytes = footprints;
  const auto mem = probe_.memory();
  s.memory_total_bytes = mem.total;
  s.memory_used_bytes = std::min(mem.used, mem.total);
  const auto disk = probe_.root_disk();
  s.disk_total_bytes = disk.total;
  s.disk_used_bytes = disk.used;
  // The walk touches every entry under the roots, so passes in between repeat the last total;
  // changed roots show at the next walk.
  if (!walked_at_ || now - *walked_at_ >= kWalkSpacing) {
    disk_kova_ = walk_disk_usage(inputs.disk_roots);
    walked_at_ = now;
  }
  s.disk_kova_bytes = disk_kova_;
  // Tested last, so that even a pass without a CPU percentage has stored the process entries the
  // next pass needs for its rates.
  if (!cpu_total_pct_) return std::nullopt;
  s.cpu_total_pct = *cpu_total_pct_;
  return s;
}

void sample_resources(std::shared_ptr<ResourcesState> state, SystemProbe& probe, kova_rt::Clock& clock,
                      const std::function<void(kova_rt::Duration)>& sleep) {
  Sampler sampler(probe);
  for (bool first = true;; first = false) {
    Sampler::Inputs inputs;
    {
      std::lock_guard lock(state->m);
      const auto now = clock.now();
      if (!state->last_request || now - *state->last_request >= kIdleEnd) {
        // Cleared under the same lock that request() takes to write last_request. A request either
        // is seen by the test above or finds running false and starts a new sampler; cleared after
        // unlocking, it could be missed.
        state->running.store(false);
        return;
      }
      // Copied so that the slow reads and the disk walk of the pass hold up no request.
      inputs.agent_pids = state->agent_pids;
      inputs.disk_roots = state->disk_roots;
      inputs.reports = state->reports;
    }
    auto snapshot = sampler.pass(inputs, clock.now());
    {
      std::lock_guard lock(state->m);
      state->snapshot = snapshot;
    }
    sleep(first ? kova_rt::Duration(kFirstPause) : kova_rt::Duration(kPause));
  }
}

std::optional<ResourceSnapshot> request(ResourcesState& state, kova_rt::Instant now,
                                        const std::function<std::vector<std::int32_t>(bool poll)>& agent_pids,
                                        const std::function<bool()>& start) {
  bool poll = false;
  {
    std::lock_guard lock(state.m);
    if (!state.last_agent_poll || now - *state.last_agent_poll >= kAgentPollSpacing) {
      // Claimed under the lock, so two requests at the same moment do not both poll the agents.
      state.last_agent_poll = now;
      poll = true;
    }
  }
  auto pids = agent_pids ? agent_pids(poll) : std::vector<std::int32_t>{};
  std::optional<ResourceSnapshot> snapshot;
  {
    std::lock_guard lock(state.m);
    state.last_request = now;
    state.agent_pids = std::move(pids);
    snapshot = state.snapshot;
  }
  // The exchange lets one caller at a time start a sampler, and a failed start resets the flag so
  // the next request tries again. last_request is already written here; a sampler started before
  // that could find itself idle and end at once.
  if (!state.running.exchange(true) && !(start && start())) state.running.store(false);
  return snapshot;
}

bool start_sampler_thread(std::shared_ptr<ResourcesState> state) {
  try {
    // The thread holds its own share of the state, which therefore lives as long as the sampler
    // does.
    std::thread thread([state = std::move(state)] {
      ::pthread_setname_np(::pthread_self(), "kova-resources");
      // The detached thread may outlive the runtime and its clock: it reads
      // the same monotonic time through a clock of its own.
      boost::asio::io_context own_context;
      kova_rt::SystemClock clock(own_context);
      auto probe = proc_probe();
      sample_resources(state, *probe, clock, [](kova_rt::Duration d) {
        // Sleeps the whole time even when a signal interrupts it.
        std::this_thread::sleep_for(d);
      });
    });
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    // Thrown when the system can start no thread; false makes request() clear the running flag.
    return false;
  }
}

}  // namespace kova_host::resources
