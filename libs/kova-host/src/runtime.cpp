#include "kova_host/runtime.hpp"

#include <cerrno>
#include <csignal>

#include <sys/stat.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kova_host/settings.hpp"
#include "kova_rt/log.hpp"
#include "kova_trust/records/trust_state.hpp"

namespace kova_host::runtime {

namespace {

constexpr kova_rt::log::Logger kRuntimeRunLog("kova_host::runtime");

// Creates `dir` and its missing parents with mode 0777 (before the umask).
std::expected<void, std::error_code> create_dir_all(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(std::error_code(errno, std::system_category()));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return {};
}

}  // namespace

boost::asio::awaitable<void> shutdown_signal() {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::signal_set signals(ex, SIGTERM, SIGINT);
  co_await signals.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<std::expected<void, RunError>> run(RunOptions options, kova_rt::Runtime& rt,
                                                          kova_host_macos::Platform platform) {
  // 1. The data directory.
  if (auto made = create_dir_all(options.data_dir); !made) co_return std::unexpected(RunError{made.error().message(), {}});

  // 2. Settings, then the trust state built on them. The settings are read
  // here, so that a bad file fails with the reader's own words; the loader is
  // handed the values already read.
  auto settings = settings::load_settings(options.config);
  if (!settings) co_return std::unexpected(RunError{settings.error().text, {}});
  kova_trust::TrustStateEnv env;
  env.admin = platform.admin;
  env.read_settings = [read = *settings](const std::filesystem::path&)
      -> std::expected<kova_trust::TrustSettings, kova_trust::SettingsError> {
    return kova_trust::TrustSettings{read.approval_timeout_s, read.session_keep_s};
  };
  auto trust = kova_trust::load_trust_state(options.config, options.data_dir, rt.clock(), env);
  if (!trust) co_return std::unexpected(RunError{std::string(kova_trust::to_string(trust.error())), {}});
  settings::SettingsCell cell(options.config, std::move(*settings));

  // Listen for the stop signals before telling anyone that the daemon runs.
  boost::asio::signal_set stop(co_await boost::asio::this_coro::executor, SIGTERM, SIGINT);
  kRuntimeRunLog.info("kova-hostd running", kova_rt::log::kv("data_dir", options.data_dir.string()),
                      kova_rt::log::kv("config", options.config.string()));
  co_await stop.async_wait(boost::asio::use_awaitable);
  kRuntimeRunLog.info("stopping");
  co_return std::expected<void, RunError>{};
}

}  // namespace kova_host::runtime
