#include "hostd_main.hpp"

#include <cerrno>
#include <cstdio>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "hostd_args.hpp"
#include "kova_host/file_replace.hpp"
#include "kova_host/launchd.hpp"
#include "kova_host/paths.hpp"
#include "kova_host/run/runtime.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/own_file.hpp"
#include "kova_rt/utf8.hpp"

namespace kova_hostd {

namespace {

constexpr kova_rt::log::Logger kHostdLog("kova_hostd");

// A path as text; each ill-formed UTF-8 sequence (its longest valid start)
// becomes one U+FFFD.
std::string lossy_text(const std::filesystem::path& path) {
  const std::string_view raw = path.native();
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    std::size_t j = 1;
    for (; need != 0 && j <= need && i + j < raw.size(); ++j) {
      const auto b = static_cast<unsigned char>(raw[i + j]);
      if (j == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    }
    if (need != 0 && j > need) {
      out.append(raw.substr(i, need + 1));
      i += need + 1;
    } else {
      out += "\xEF\xBF\xBD";
      i += j;
    }
  }
  return out;
}

std::uint8_t write_launchd(const HostdArgs& args) {
  kova_host::launchd::JobPaths paths;
  paths.program_dir = args.bin_dir ? lossy_text(*args.bin_dir) : "/Library/Application Support/Kova Host/bin";
  paths.config = args.config ? lossy_text(*args.config) : "/Library/Application Support/Kova Host/host.toml";
  paths.log_dir = args.log_dir.value_or("/Library/Logs/Kova Host");
  const auto jobs = kova_host::launchd::host_jobs(paths, args.service_uid);
  if (auto written = kova_host::launchd::write_jobs(*args.write_launchd, jobs, stdout); !written) {
    std::fflush(stdout);
    fmt::print(stderr, "kova-hostd: {}\n", written.error());
    return 1;
  }
  return 0;
}

// Standard output and standard error (and so every child's) append to
// <data-dir>/logs/host.log; a failure only warns.
void log_to_data_dir(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "logs" / "host.log";
  auto warn = [](const std::error_code& ec) {
    kHostdLog.warn(fmt::format("logging to the data dir failed: {}", ec.message()));
  };
  auto os_error = [] { return std::error_code(errno, std::system_category()); };
  if (auto made = kova_host::create_dir_all(data_dir); !made) return warn(made.error());
  // The folder and the file must be the daemon's own (no link, no other
  // user's, nobody else may write them): the daemon, root, would otherwise
  // append its output wherever a planted link leads. Anything else is moved
  // aside and a fresh one made.
  const int dir = kova_rt::open_own_dir(path.parent_path(), 0777);
  if (dir < 0) return warn(os_error());
  const int fd = kova_rt::open_own_file_at(dir, path.filename(), O_WRONLY | O_APPEND, true, 0666);
  const auto opened = os_error();
  ::close(dir);
  if (fd < 0) return warn(opened);
  std::fflush(stdout);
  std::fflush(stderr);
  std::error_code failed;
  if (::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) failed = std::error_code(errno, std::system_category());
  ::close(fd);
  if (failed) warn(failed);
}

// Options that only shape another one are accepted, and said to do nothing
// on their own. A signalling address or a server CA file the network start
// cannot use is its failure, logged and retried with the rest of it.
void warn_without_effect(const HostdArgs& args) {
  if (args.synthetic_display && !args.fake_agent) {
    kHostdLog.warn("--synthetic-display has no effect without --fake-agent");
  }
  if (args.log_dir) kHostdLog.warn("--log-dir has no effect without --write-launchd");
  if (args.service_uid) kHostdLog.warn("--service-uid has no effect without --write-launchd");
}

}  // namespace

namespace {

// What the start-up settles before the daemon run: an exit code, or the run's
// options and platform.
struct Prepared {
  std::optional<std::uint8_t> exit;
  kova_host::RunOptions options;
  kova_host_macos::Platform platform;
};

Prepared prepare(std::span<const char* const> argv, std::shared_ptr<kova_host_macos::Qos> qos) {
  kova_rt::log::init_from_env();
  auto parsed = parse_args(argv);
  if (auto* exit = std::get_if<ArgsExit>(&parsed)) {
    std::FILE* stream = exit->code == 0 ? stdout : stderr;
    std::fwrite(exit->text.data(), 1, exit->text.size(), stream);
    std::fflush(stream);
    return Prepared{static_cast<std::uint8_t>(exit->code), {}, {}};
  }
  const HostdArgs& args = std::get<HostdArgs>(parsed);
  if (args.write_launchd) return Prepared{write_launchd(args), {}, {}};
  warn_without_effect(args);

  Prepared p;
  p.options = run_options(args);
  if (args.log_to_data_dir) log_to_data_dir(p.options.data_dir);

  kova_host_macos::PlatformOptions platform_options;
  platform_options.own_session_stands_in = args.dev;
  p.platform = kova_host_macos::make_platform(platform_options);
  p.platform.qos = std::move(qos);
  return p;
}

}  // namespace

kova_host::RunOptions run_options(const HostdArgs& args) {
  const auto data_dir = args.data_dir.value_or(kova_host::paths::data_dir(args.dev));
  const std::filesystem::path run_dir = args.dev ? data_dir / "run" : std::filesystem::path("/var/run/kova-host");
  kova_host::RunOptions options;
  options.config = args.config.value_or(data_dir / "host.toml");
  options.data_dir = data_dir;
  options.local_api = args.local_api.value_or(run_dir / "control.sock");
  options.ipc = args.ipc.value_or(run_dir / "ipc.sock");
  options.signal_url = args.signal_url;
  options.bin_dir = args.bin_dir;
  options.server_ca = args.server_ca;
  options.dev = args.dev;
  // The help text promises it: development mode starts the children too.
  options.spawn_children = args.spawn_children || args.dev;
  options.fake_agent = args.fake_agent;
  options.trust_launchd_agents = args.trust_launchd_agents;
  options.lan = !args.no_lan;
  options.synthetic_display = args.synthetic_display;
  return options;
}

boost::asio::awaitable<std::uint8_t> async_main(std::span<const char* const> argv, kova_rt::Runtime& rt,
                                                std::shared_ptr<kova_host_macos::Qos> qos) {
  auto prepared = prepare(argv, std::move(qos));
  if (prepared.exit) co_return *prepared.exit;
  auto result = co_await kova_host::runtime::run(std::move(prepared.options), rt, std::move(prepared.platform));
  if (!result) {
    fmt::print(stderr, "kova-hostd: {}\n", result.error().display());
    std::fflush(stderr);
    co_return 1;
  }
  co_return 0;
}

std::uint8_t main(std::span<const char* const> argv, std::shared_ptr<kova_host_macos::Qos> qos) {
  if (!qos) qos = kova_host_macos::make_qos();
  qos->raise_user_interactive();
  kova_rt::RuntimeConfig config;
  config.workers = 2;
  config.max_blocking_threads = 512;
  config.before_first_wait = [qos] { qos->raise_user_interactive(); };
  auto rt = kova_rt::Runtime::create(config);
  if (!rt) {
    fmt::print(stderr, "kova-hostd: runtime: {}\n", rt.error().message());
    return 1;
  }
  const auto code = (*rt)->block_on(async_main(argv, **rt, qos));
  (*rt)->shutdown();
  return code;
}

}  // namespace kova_hostd
