// The network path measured with the real programs over loopback.
//
// NatRebinding_DaemonViewer/<case>: kova-hostd with its agent on the
// synthetic display, kova-viewer decoding it and sending a PING every 50 ms
// through a UDP proxy that changes its outside port (a NAT rebinding), 3 s
// into the pictures: once (case 0), five times a second apart (1), every
// 200 ms for 3 s (2), or five times a second apart with 5% of the datagrams
// lost either way (3). Per rebinding: the host's part, from the viewer's
// first datagram by the new port to the host's first datagram there, and
// the video lost, the longest pause in the host's media datagrams around it;
// reported as p95 and max over the run's rebindings, in milliseconds, with
// the viewer's figures.
//
// HandshakeFlood_DaemonMemory: four addresses (127.0.0.2 to 127.0.0.5) open
// 200 half-open QUIC handshakes a second each against kova-hostd while a
// viewer from 127.0.0.1 connects ten times (about 10 to 17 s in all); counts
// the connects made within one second and reads the daemon's resident memory
// before, at its peak during the flood, and 10 s after it.
//
// FirstKeyFrame_Rtt50ms: kova-hostd on the synthetic display, five viewers
// one after another through a UDP proxy that delays each direction by 25 ms;
// the time from each viewer's SessionReady to its first decoded key frame
// (median, fastest and slowest, in milliseconds).
#include <benchmark/benchmark.h>

#include <boost/asio/post.hpp>

#include <boost/asio/this_coro.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kova_net/path/path_socket.hpp"
#include "kova_net/path/udp_io_linux.hpp"
#include "kova_net/quic/quic_config.hpp"
#include "kova_net/quic/quic_endpoint.hpp"
#include "kova_net/tls/tls.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"
#include "kova_test/child_env.hpp"
#include "kova_test/udp_delay_proxy.hpp"
#include "kova_test/udp_rebind_proxy.hpp"
#include "kova_trust/credentials/identity.hpp"
#include "kova_trust/credentials/secret_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// kova-hostd in development mode on the synthetic display, its log in a file.
class Host {
 public:
  Host() {
    char tmpl[] = "/tmp/kova-netpath-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "bin");
    fs::create_symlink(KOVA_BENCH_AGENT, dir_ / "bin" / "kova-agent");
    std::ofstream(dir_ / "data" / "host.toml") << "access_mode = \"unattended\"\n";
    const std::string log = (dir_ / "log").string();
    const std::string bin = (dir_ / "bin").string(), data = (dir_ / "data").string();
    const char* const argv[] = {KOVA_BENCH_HOSTD, "--dev",      "--no-lan",  "--spawn-children", "--fake-agent",
                                "--synthetic-display", "--bin-dir", bin.c_str(), "--data-dir", data.c_str(),
                                nullptr};
    const kova_test::ChildEnv env({{"KOVA_HOST_DEV_PASSWORD", kPassword}, {"KOVA_LOG", "info"}}, {});
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(KOVA_BENCH_HOSTD, const_cast<char* const*>(argv), env.envp());
      ::_exit(127);
    }
  }
  ~Host() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // "PORT HOSTKEY" once the host and its agent are up.
  std::optional<std::pair<std::string, std::string>> wait_ready() const {
    for (int i = 0; i < 600; ++i, std::this_thread::sleep_for(100ms)) {
      const std::string log = slurp(dir_ / "log");
      const auto at = log.find("development host port=");
      if (at == std::string::npos || log.find("child admitted") == std::string::npos) continue;
      std::istringstream in(log.substr(at + 22));
      std::string port;
      in >> port;
      const auto key = log.find("host_key=", at);
      if (key == std::string::npos) continue;
      return std::make_pair(port, log.substr(key + 9, 64));
    }
    return std::nullopt;
  }
  const fs::path& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

  // The daemon's resident memory in MiB.
  double rss_mib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
  }

  static constexpr const char* kPassword = "net-path-bench";

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

std::map<std::string, double> video_fields(const std::string& out) {
  std::map<std::string, double> f;
  const auto at = out.find("video: ");
  if (at == std::string::npos) return f;
  std::istringstream line(out.substr(at + 7, out.find('\n', at) - at - 7));
  std::string word;
  while (line >> word) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    try {
      f[word.substr(0, eq)] = std::stod(word.substr(eq + 1));
    } catch (...) {
    }
  }
  return f;
}

// The p95 of `v` (nearest rank); -1 for none.
double p95(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(v.size())));
  return v[std::max<std::size_t>(rank, 1) - 1];
}

// The host's port on the IPv4 loopback address.
sockaddr_in loopback(const std::string& port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

struct RebindingCase {
  int count;
  std::chrono::milliseconds apart;
  double loss;
};
constexpr RebindingCase kRebindingCases[] = {
    {1, 0ms, 0.0}, {5, 1000ms, 0.0}, {15, 200ms, 0.0}, {5, 1000ms, 0.05}};

void NatRebinding_DaemonViewer(benchmark::State& state) {
  const RebindingCase c = kRebindingCases[state.range(0)];
  for (auto _ : state) {
    Host host;
    const auto ready = host.wait_ready();
    if (!ready) {
      state.SkipWithError("the host did not start");
      return;
    }
    const sockaddr_in server = loopback(ready->first);
    kova_test::UdpRebindProxy::Losses losses;
    losses.fraction = c.loss;
    losses.seed = 7;
    kova_test::UdpRebindProxy proxy(server, losses);
    if (proxy.inside_port() == 0) {
      state.SkipWithError("the proxy could not open its sockets");
      return;
    }
    const std::string cmd = std::string(KOVA_BENCH_VIEWER) + " --host 127.0.0.1:" +
                            std::to_string(proxy.inside_port()) + " --host-key " + ready->second + " --keys " +
                            (host.dir() / "keys").string() + " --password " + Host::kPassword +
                            " --decode --fps 30 --ping 50 --stay 10 2>&1";
    std::string out;
    std::thread viewer([&] {
      std::FILE* p = ::popen(cmd.c_str(), "r");
      char buf[4096];
      while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
      if (p != nullptr) ::pclose(p);
    });
    // Pictures flow once the host sends steadily; the rebindings begin 3 s
    // later.
    for (int i = 0; i < 300 && proxy.delivered() < 300; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(3s);
    for (int i = 0; i < c.count; ++i) {
      if (i > 0) std::this_thread::sleep_for(c.apart);
      proxy.rebind();
    }
    viewer.join();
    const auto f = video_fields(out);
    std::vector<double> host_part, video_lost, pause;
    for (const auto& r : proxy.rebindings()) {
      if (r.first_sent && r.first_reply) host_part.push_back(ms(*r.first_reply - *r.first_sent));
      video_lost.push_back(ms(r.longest_media_gap));
      pause.push_back(ms(r.longest_gap));
    }
    state.counters["rebindings"] = static_cast<double>(video_lost.size());
    state.counters["answered"] = static_cast<double>(host_part.size());
    state.counters["host_part_p95_ms"] = p95(host_part);
    state.counters["host_part_max_ms"] = host_part.empty() ? -1 : *std::max_element(host_part.begin(), host_part.end());
    state.counters["video_lost_p95_ms"] = p95(video_lost);
    state.counters["video_lost_max_ms"] =
        video_lost.empty() ? -1 : *std::max_element(video_lost.begin(), video_lost.end());
    // Any datagram of the host's: a pause here is the transport's, one in
    // the media alone the media flow's.
    state.counters["pause_max_ms"] = pause.empty() ? -1 : *std::max_element(pause.begin(), pause.end());
    state.counters["frames_decoded"] = f.count("frames_decoded") ? f.at("frames_decoded") : -1;
    state.counters["frames_lost"] = f.count("frames_lost") ? f.at("frames_lost") : -1;
    state.counters["key_frames"] = f.count("key_frames") ? f.at("key_frames") : -1;
    state.counters["decode_errors"] = f.count("decode_errors") ? f.at("decode_errors") : -1;
    if (f.empty()) state.SkipWithError(("the viewer decoded nothing: " + out.substr(0, 400)).c_str());
  }
}
BENCHMARK(NatRebinding_DaemonViewer)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void FirstKeyFrame_Rtt50ms(benchmark::State& state) {
  for (auto _ : state) {
    Host host;
    const auto ready = host.wait_ready();
    if (!ready) {
      state.SkipWithError("the host did not start");
      return;
    }
    const sockaddr_in server = loopback(ready->first);
    kova_test::UdpDelayProxy proxy(server, 25ms);
    if (proxy.inside_port() == 0) {
      state.SkipWithError("the proxy could not open its sockets");
      return;
    }
    const std::string cmd = std::string(KOVA_BENCH_VIEWER) + " --host 127.0.0.1:" +
                            std::to_string(proxy.inside_port()) + " --host-key " + ready->second + " --keys " +
                            (host.dir() / "keys").string() + " --password " + Host::kPassword +
                            " --decode --stay 3 2>&1";
    std::vector<double> waits;
    for (int run = 0; run < 5; ++run) {
      std::string out;
      std::FILE* p = ::popen(cmd.c_str(), "r");
      char buf[4096];
      while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
      if (p != nullptr) ::pclose(p);
      const auto f = video_fields(out);
      if (!f.count("first_key_ms")) {
        state.SkipWithError(("no key frame decoded: " + out.substr(0, 400)).c_str());
        return;
      }
      waits.push_back(f.at("first_key_ms"));
    }
    std::sort(waits.begin(), waits.end());
    state.counters["first_key_median_ms"] = waits[waits.size() / 2];
    state.counters["first_key_min_ms"] = waits.front();
    state.counters["first_key_max_ms"] = waits.back();
  }
}
BENCHMARK(FirstKeyFrame_Rtt50ms)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A client socket that lets only Initial packets out: its connections answer
// the retry and never finish, so each holds one of the host's handshakes.
class InitialsOnly final : public kova_net::UdpIo {
 public:
  explicit InitialsOnly(std::unique_ptr<kova_net::UdpIo> inner) : inner_(std::move(inner)) {}
  kova_net::SocketAddr local_addr() const override { return inner_->local_addr(); }
  std::expected<std::size_t, kova_net::IoError> try_send(std::span<const kova_net::Transmit> batch) override {
    for (const auto& t : batch) {
      std::vector<std::uint8_t> kept;
      for (auto packet : kova_net::quic::split_coalesced(t.bytes))
        if ((packet[0] & 0xB0) == 0x80) kept.insert(kept.end(), packet.begin(), packet.end());
      if (kept.empty()) continue;
      const kova_net::Transmit one{t.dest, kept, t.ecn};
      (void)inner_->try_send(std::span(&one, 1));
    }
    return batch.size();
  }
  std::expected<std::size_t, kova_net::IoError> try_recv(std::span<kova_net::RecvSlot> s) override {
    return inner_->try_recv(s);
  }
  void wait_writable(std::function<void()> f) override { inner_->wait_writable(std::move(f)); }
  void wait_readable(std::function<void()> f) override { inner_->wait_readable(std::move(f)); }

 private:
  std::unique_ptr<kova_net::UdpIo> inner_;
};

std::shared_ptr<kova_trust::DeviceIdentity> fresh_identity() {
  kova_trust::MemorySecretStore store;
  return *kova_trust::load_identity_key(store);
}

void HandshakeFlood_DaemonMemory(benchmark::State& state) {
  for (auto _ : state) {
    Host host;
    const auto ready = host.wait_ready();
    if (!ready) {
      state.SkipWithError("the host did not start");
      return;
    }
    std::this_thread::sleep_for(2s);
    const double before = host.rss_mib();
    auto rt = *kova_rt::Runtime::create();
    auto& ctx = rt->executor().context();
    auto id = fresh_identity();
    const auto transport = kova_net::build_quic_transport_config(1200, false);
    auto server = *kova_net::quic::new_endpoint_config(kova_net::tls::server_config(*id), transport);
    auto client = *kova_net::quic::new_client_config(
        kova_net::tls::client_config(*id, kova_net::tls::PinnedIdentity::AnyCertified{}), transport);
    const auto host_addr = kova_net::SocketAddr::v4(127, 0, 0, 1, static_cast<std::uint16_t>(std::stoi(ready->first)));
    auto endpoint_on = [&](std::unique_ptr<kova_net::UdpIo> io) {
      return kova_net::quic::Endpoint::start(ctx, rt->clock(), kova_net::PathSocket::create(std::move(io), &rt->clock()),
                                             *kova_net::quic::new_endpoint_settings(), server);
    };
    std::vector<std::shared_ptr<kova_net::quic::Endpoint>> flooders;
    for (std::uint8_t i = 0; i < 4; ++i) {
      const auto bind = kova_net::SocketAddr::v4(127, 0, 0, static_cast<std::uint8_t>(2 + i), 0);
      auto io = kova_net::bind_socket(std::span(&bind, 1), &ctx);
      if (!io) {
        state.SkipWithError("could not bind a flood socket");
        return;
      }
      flooders.push_back(endpoint_on(std::make_unique<InitialsOnly>(std::move(*io))));
    }
    std::atomic<bool> stop{false};
    std::atomic<double> peak{before};
    std::atomic<std::uint64_t> requests{0};
    const auto flood_began = SteadyClock::now();
    std::thread flood([&] {
      std::deque<std::pair<SteadyClock::time_point, std::shared_ptr<kova_net::quic::Driver>>> open;
      auto next = SteadyClock::now();
      while (!stop) {
        for (auto& f : flooders) {
          if (auto d = f->connect(client, host_addr)) {
            open.emplace_back(SteadyClock::now(), std::move(*d));
            ++requests;
          }
        }
        // A flood client is let go once its request is in; the host keeps
        // the half-open handshake.
        while (!open.empty() && SteadyClock::now() - open.front().first > 200ms) {
          rt->block_on(open.front().second->strand(), open.front().second->stop_task());
          open.pop_front();
        }
        peak = std::max(peak.load(), host.rss_mib());
        next += 5ms;
        std::this_thread::sleep_until(next);
      }
      for (auto& [at, d] : open) rt->block_on(d->strand(), d->stop_task());
    });
    std::this_thread::sleep_for(1s);
    // The viewer: a connect is its QUIC handshake with the host, made or
    // not within a second.
    const auto viewer_bind = kova_net::SocketAddr::v4(127, 0, 0, 1, 0);
    auto viewer = endpoint_on(std::move(*kova_net::bind_socket(std::span(&viewer_bind, 1), &ctx)));
    int connected = 0;
    double slowest = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
      const auto began = SteadyClock::now();
      auto d = viewer->connect(client, host_addr);
      bool ok = false;
      if (d) {
        ok = rt->block_on([](std::shared_ptr<kova_net::quic::Driver> c, kova_rt::Clock& clock)
                              -> boost::asio::awaitable<bool> {
          auto wait = kova_rt::spawn(c->strand(), c->established(), "bench-connect");
          auto r = co_await kova_rt::select(wait.on_join(), kova_rt::on_timeout(clock, 1s));
          if (r.index() != 0) {
            (void)co_await wait.shutdown();
            co_return false;
          }
          auto& joined = std::get<0>(r);
          co_return joined.has_value() && joined->has_value();
        }(*d, rt->clock()));
        boost::asio::post((*d)->strand(), [c = *d] { c->close(0, {}); });
      }
      const double took = ms(SteadyClock::now() - began);
      if (ok && took <= 1000) ++connected;
      slowest = std::max(slowest, took);
      std::this_thread::sleep_for(600ms);
    }
    stop = true;
    flood.join();
    state.counters["flood_per_s_per_address"] =
        static_cast<double>(requests.load()) / 4 / std::chrono::duration<double>(SteadyClock::now() - flood_began).count();
    std::this_thread::sleep_for(10s);
    state.counters["connected_of_10"] = connected;
    state.counters["connect_max_ms"] = slowest;
    state.counters["rss_before_mib"] = before;
    state.counters["rss_peak_mib"] = peak.load();
    state.counters["rss_after_mib"] = host.rss_mib();
    const std::uint8_t none = 0;
    for (auto& f : flooders) f->close(0, std::span(&none, 0));
    viewer->close(0, std::span(&none, 0));
    rt->block_on([](std::vector<std::shared_ptr<kova_net::quic::Endpoint>> all) -> boost::asio::awaitable<void> {
      for (auto& e : all) co_await e->shutdown();
    }([&] {
      auto all = flooders;
      all.push_back(viewer);
      return all;
    }()));
  }
}
BENCHMARK(HandshakeFlood_DaemonMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
