// kova-viewer: connects to a host over QUIC as a viewer of our own, prints
// what the host answers, drives the viewer's features, and says plainly
// what failed. `kova-viewer --help` lists every option (the table kOptions
// below); feature options run in the order given once the session is ready,
// each printing key=value lines. While staying, chat from the host prints as
// chat=; when the host ends the session, its reason prints as goodbye= (and
// goodbye_text=). SIGINT or SIGTERM ends a stay early, its figures printed
// as at its end; a second one ends the viewer at once.
//
// The viewer's P-256 device key lives in --keys DIR, made on first use. Exit
// status: 0 admitted and every feature as asked (when decoding, at least one
// picture and every picture decoded, with its time bar where the host draws
// one; every terminal and tunnel asked for opened), 1 refused, failed or not
// done (the reason on standard error), 2 usage: also an option without the
// one it shapes, and --window with no display to open.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kova/v1/files.kova.hpp"
#include "kova_flow/datagram.hpp"
#include "kova_net/path/path_socket.hpp"
#include "kova_net/path/udp_io_linux.hpp"
#include "kova_net/quic/quic_endpoint.hpp"
#include "kova_net/quic/quic_link.hpp"
#include "kova_net/tls/tls.hpp"
#include "kova_net/tls/tls_peer_key.hpp"
#include "kova_net/tls/tls_provider.hpp"
#include "kova_net/tls/verifier.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_trust/credentials/identity.hpp"
#include "kova_trust/credentials/secret_store.hpp"
#include "kova_trust/crypto/random.hpp"
#include "kova_view/viewer.hpp"
#include "kova_view/viewer_actions.hpp"
#include "kova_view/viewer_files.hpp"
#include "kova_wire/names.hpp"
#include "attempt_route.hpp"
#include "viewer_window.hpp"

namespace {

// Set by SIGINT or SIGTERM: the stay ends.
std::atomic<bool> g_interrupted{false};

void on_interrupt(int signal) {
  g_interrupted.store(true);
  // The next one ends the viewer as usual.
  std::signal(signal, SIG_DFL);
}

// Every option with its value and one line of help, in the order --help lists them.
struct OptionHelp {
  std::string_view name;
  std::string_view value;  // empty: a flag
  std::string_view text;
};

constexpr OptionHelp kOptions[] = {
    {"--host", "ADDR:PORT", "the host's numeric address and UDP port (127.0.0.1:40123, [::1]:40123)"},
    {"--host-key", "HEX", "the SHA-256 of the host's key, 64 hex digits (the host prints it as host_key=)"},
    {"--keys", "DIR", "folder of this viewer's device key, made on first use (default ./kova-viewer-keys)"},
    {"--password", "P", "log in with the host's password"},
    {"--totp", "CODE", "with --password: the one-time code, when the host asks for one"},
    {"--approval", "", "ask the person at the host to admit this viewer"},
    {"--grant", "", "log in with the device grant an earlier approval with \"remember\" left"},
    {"--stay", "SECONDS", "stay this long once the session is ready (a window stays until it is closed)"},
    {"--show", "", "ask for every display and count the datagrams"},
    {"--decode", "", "also decode the video and print one line of figures (rate, losses, latency)"},
    {"--watch", "", "decode the video from the start while the --upload and --download transfers run, and print its "
     "figures once they are done (and --stay SECONDS has passed)"},
    {"--window", "", "show the display in a window and send its pointer and keys to the host (implies --decode)"},
    {"--save-png", "FILE", "with --decode: write decoded picture --frame as an RGBA PNG"},
    {"--frame", "N", "the picture --save-png writes, counted from 0 (default 0)"},
    {"--send-input", "", "with --decode: send a key, a click and a text once the first picture is decoded"},
    {"--fps", "N", "ask the host for this frame rate"},
    {"--ping", "MS", "while decoding, send a PING datagram every MS milliseconds; prints the round trips as ping="},
    {"--drop", "FROM_MS+FOR_MS", "throw away the datagrams of this window, counted from the first picture"},
    {"--name", "NAME", "the name the host shows for this viewer"},
    {"--terminal", "CMD", "run CMD in a terminal on the host; prints output= lines and exit="},
    {"--kept-terminals", "N", "open N terminals that persist past the connection, unused; prints terminals_opened=, terminal_service= and terminals_refused="},
    {"--terminal-service", "HEX", "come back to the terminals kept under this terminal_service= (32 hex digits)"},
    {"--tunnel", "[HOST:]PORT", "a tunnel to PORT on the host's loopback (or HOST); sends a line, prints reply="},
    {"--held-tunnels", "N:[HOST:]PORT", "open N tunnels at once and hold the opened ones until leaving; prints tunnels_opened= and tunnels_refused="},
    {"--upload", "FILE", "upload FILE into the host's default folder; prints path= and checks the saved bytes"},
    {"--upload-transfer", "ID", "the uploads that follow are planned under this transfer id (default: a random one)"},
    {"--upload-manifest", "", "the uploads that follow carry each file's BLAKE3 as its manifest hash"},
    {"--upload-part", "CHUNKS", "the uploads that follow send this many chunks and stop unfinished (prints stopped=1)"},
    {"--upload-root", "DIR", "the uploads that follow land in the host's folder DIR (default: the home the host lists)"},
    {"--upload-cancel", "", "the uploads that follow send a cancel right behind their plan, on its stream, and end there; "
     "prints cancel_ms= (from the cancel to the host's answer) and cancelled=1"},
    {"--download", "PATH", "download the host's file PATH into the file --to names, every chunk checked"},
    {"--to", "FILE", "where --download writes"},
    {"--list", "PATH", "list the host's folder PATH, whatever this session's permissions say; prints listing= (the count) and one "
     "entry= per entry (a folder's name ends in /), or file_error="},
    {"--clip-text", "TEXT", "offer TEXT as this viewer's clipboard"},
    {"--clip-image", "PNG", "offer this PNG file as this viewer's clipboard"},
    {"--clip-hold", "FORMATS", "offer this many 8 MiB formats and send every blob but the last (a held offer)"},
    {"--read-clip", "", "ask for the displays, wait up to 60 s for the host's clipboard and print it"},
    {"--chat", "TEXT", "send TEXT to the person at the host"},
    {"--screenshot", "FILE", "save the host's first display as a PNG"},
    {"--audio", "SECONDS", "play the host's sound this long; prints packets, playout and level"},
    {"--resume", "", "leave and come back with the resume token"},
    {"--resume-dropped", "", "as --resume, but the old link stays open and silent, as a link lost on the way looks"},
    {"--check-lost", "SECONDS",
     "after --resume-dropped: wait this long for the host's goodbye on the old link, then ask it for the displays and "
     "count what still comes there; prints lost_goodbye=, lost_select=, lost_answers=, lost_stream= and "
     "lost_datagrams_after_goodbye="},
    {"--join", "", "a second connection joins this viewer's kova session"},
    {"--signal-dir", "DIR",
     "reach the host by a connection attempt: the offer goes to the signalling server as DIR/offer.bin and its "
     "answer comes back as DIR/answer.bin; --host is then the first hop, and the host's path upgrade is taken "
     "part in (prints attempt_route=, upgrade_route= and the ICE roles)"},
    {"--purpose", "PURPOSE", "the session's purpose: desktop, files, terminal, tunnel or companion (default desktop)"},
    {"--help", "", "print this list"},
};

const OptionHelp* find_option(std::string_view name) {
  for (const auto& o : kOptions)
    if (o.name == name) return &o;
  return nullptr;
}

void print_help() {
  std::puts(
      "usage: kova-viewer --host ADDR:PORT --host-key HEX (--password P | --approval | --grant) [options]\n"
      "\n"
      "Connects to a host over QUIC as a viewer, drives the features asked for, in the\n"
      "order given once the session is ready, and prints each result as a key=value line.\n"
      "Exit status: 0 admitted and everything as asked, 1 refused, failed or not done\n"
      "(a decoding stay with no picture, a terminal or tunnel not opened), 2 bad usage.\n");
  for (const auto& o : kOptions) {
    const std::string left = o.value.empty() ? std::string(o.name) : fmt::format("{} {}", o.name, o.value);
    std::printf("  %-28s %.*s\n", left.c_str(), static_cast<int>(o.text.size()), o.text.data());
  }
  std::fflush(stdout);
}

// A command line the viewer cannot run: what is wrong, with the option's name; exit status 2.
int usage_error(const std::string& what) {
  std::fprintf(stderr, "kova-viewer: %s\nkova-viewer: --help lists the options\n", what.c_str());
  return 2;
}

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::expected<kova_trust::crypto::Sha256Digest, std::string> parse_digest(std::string_view hex) {
  kova_trust::crypto::Sha256Digest d{};
  if (hex.size() != d.size() * 2) {
    return std::unexpected(fmt::format("has {} characters; the SHA-256 of the host's key is {} hex digits", hex.size(),
                                       d.size() * 2));
  }
  if (!is_hex(hex)) return std::unexpected(std::string("is not hexadecimal"));
  for (std::size_t i = 0; i < d.size(); ++i) {
    d[i] = static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return d;
}

// A whole number from `least` up, the whole text.
std::optional<std::uint64_t> parse_count(std::string_view text, std::uint64_t least = 0) {
  if (text.empty() || text.size() > 12 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::uint64_t v = std::stoull(std::string(text));
  if (v < least) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> parse_port(std::string_view text) {
  const auto v = parse_count(text, 1);
  if (!v || *v > 65'535) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::expected<kova_net::SocketAddr, std::string> parse_host(std::string_view text) {
  if (auto a = kova_net::SocketAddr::parse(text)) return *a;
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || (text.front() == '[' && text.find("]:") == std::string_view::npos)) {
    return std::unexpected(fmt::format("'{}' has no port: ADDR:PORT, for example 127.0.0.1:40123", text));
  }
  if (!parse_port(text.substr(colon + 1))) {
    return std::unexpected(fmt::format("'{}' has no port from 1 to 65535 after the last ':'", text));
  }
  return std::unexpected(fmt::format(
      "'{}' is not a numeric IPv4 address or a bracketed IPv6 address ([::1]:PORT); names are not looked up",
      text.substr(0, colon)));
}

// A file the viewer reads before it connects: there, a regular file, readable.
std::expected<void, std::string> readable_file(const std::filesystem::path& file) {
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (!std::filesystem::exists(status)) return std::unexpected(fmt::format("{}: no such file", file.string()));
  if (!std::filesystem::is_regular_file(status)) return std::unexpected(fmt::format("{}: not a file", file.string()));
  if (::access(file.c_str(), R_OK) != 0) return std::unexpected(fmt::format("{}: cannot be read", file.string()));
  return {};
}

// The session purpose a viewer asks for; the host grants no more than it allows.
std::optional<kova::v1::SessionPurpose> parse_purpose(std::string_view name) {
  using P = kova::v1::SessionPurpose;
  if (name == "desktop") return P::SESSION_PURPOSE_DESKTOP;
  if (name == "files") return P::SESSION_PURPOSE_FILES;
  if (name == "terminal") return P::SESSION_PURPOSE_TERMINAL;
  if (name == "tunnel") return P::SESSION_PURPOSE_TUNNEL;
  if (name == "companion") return P::SESSION_PURPOSE_COMPANION;
  return std::nullopt;
}

// What the viewer offers: every feature it drives.
void offer_features(kova_view::ViewerOptions& o) {
  using kova::v1::Feature;
  for (const auto f : {Feature::FEATURE_VIDEO, Feature::FEATURE_MULTI_DISPLAY, Feature::FEATURE_AUDIO_OUT,
                       Feature::FEATURE_CLIP_TEXT, Feature::FEATURE_CLIP_IMAGE, Feature::FEATURE_FILES,
                       Feature::FEATURE_TERMINAL, Feature::FEATURE_TUNNEL, Feature::FEATURE_CHAT,
                       Feature::FEATURE_SCREENSHOT, Feature::FEATURE_SESSION_RESUME, Feature::FEATURE_SESSIONS}) {
    kova::v1::FeatureVersion v;
    v.set_feature(f);
    v.set_version(1);
    o.features.push_back(v);
  }
  // The video this viewer takes: H.264 4:2:0, 8 bits.
  kova::v1::DecoderCaps h264;
  h264.set_codec(kova::v1::Codec::CODEC_H264);
  h264.add_chroma(kova::v1::Chroma::CHROMA_420);
  h264.set_max_bit_depth(8);
  h264.mutable_max_size()->set_width(3840);
  h264.mutable_max_size()->set_height(2160);
  h264.set_max_fps(60);
  h264.set_max_instances(4);
  o.decoders.push_back(h264);
}

// ---- One function per feature option.

void add_terminal(kova_view::ViewerOptions& o, std::string command) {
  o.actions.push_back(kova_view::terminal_action(std::move(command)));
}

// The host and port of a [HOST:]PORT destination (127.0.0.1 by default).
std::optional<std::pair<std::string, std::uint32_t>> tunnel_target(std::string_view target) {
  std::string host = "127.0.0.1";
  const auto colon = target.rfind(':');
  if (colon != std::string_view::npos) {
    host = std::string(target.substr(0, colon));
    target = target.substr(colon + 1);
  }
  const auto port = parse_port(target);
  if (!port || host.empty()) return std::nullopt;
  return std::pair{std::move(host), static_cast<std::uint32_t>(*port)};
}

bool add_tunnel(kova_view::ViewerOptions& o, std::string_view target) {
  auto to = tunnel_target(target);
  if (!to) return false;
  o.actions.push_back(kova_view::tunnel_action(std::move(to->first), to->second));
  return true;
}

// N:[HOST:]PORT; adds N to `asked`.
bool add_held_tunnels(kova_view::ViewerOptions& o, std::string_view v, std::uint64_t& asked) {
  const auto colon = v.find(':');
  if (colon == std::string_view::npos) return false;
  const auto count = parse_count(v.substr(0, colon), 1);
  auto to = tunnel_target(v.substr(colon + 1));
  if (!count || *count > 10'000 || !to) return false;
  o.actions.push_back(
      kova_view::held_tunnels_action(static_cast<std::size_t>(*count), std::move(to->first), to->second));
  asked += *count;
  return true;
}

void add_upload(kova_view::ViewerOptions& o, std::filesystem::path file, const kova_view::UploadOptions& options) {
  o.actions.push_back(kova_view::upload_action(std::move(file), options));
}

void add_download(kova_view::ViewerOptions& o, std::string host_path, std::filesystem::path to) {
  o.actions.push_back(kova_view::download_action(std::move(host_path), std::move(to)));
}

void add_clip_text(kova_view::ViewerOptions& o, std::string text) {
  o.actions.push_back(kova_view::clip_text_action(std::move(text)));
}

void add_clip_image(kova_view::ViewerOptions& o, std::filesystem::path png) {
  o.actions.push_back(kova_view::clip_image_action(std::move(png)));
}

void add_read_clip(kova_view::ViewerOptions& o) {
  o.actions.push_back(kova_view::read_clip_action(std::chrono::seconds(60)));
}

void add_chat(kova_view::ViewerOptions& o, std::string text) {
  o.actions.push_back(kova_view::chat_action(std::move(text)));
}

void add_screenshot(kova_view::ViewerOptions& o, std::filesystem::path file) {
  o.actions.push_back(kova_view::screenshot_action(std::move(file)));
}

void add_audio(kova_view::ViewerOptions& o, std::chrono::seconds how_long) {
  o.audio = true;
  o.actions.push_back(kova_view::audio_action(how_long));
}

void add_resume(kova_view::ViewerOptions& o, bool dropped) {
  o.resume_on_goodbye = true;
  o.actions.push_back(kova_view::resume_action(dropped));
}

void add_join(kova_view::ViewerOptions& o) {
  // A kova session of this run: the first connection starts it, the second joins.
  o.kova_session.resize(16);
  (void)kova_trust::system_random_source().fill(o.kova_session);
  o.actions.push_back(kova_view::join_action());
}

// The PONGs the host sends back to the viewer's PINGs, as round trips. A
// PING carries its sending time on the steady clock, in microseconds, and
// the PONG gives it back.
class PingTally {
 public:
  void sent() { ++sent_; }
  void on_datagram(std::span<const std::uint8_t> d) {
    if (d.empty() || d[0] != static_cast<std::uint8_t>(kova_flow::DatagramKind::PONG)) return;
    const auto parsed = kova_flow::parse_datagram(d);
    if (!parsed) return;
    const auto* pong = std::get_if<kova_flow::Pong>(&*parsed);
    if (pong == nullptr) return;
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    if (pong->ping_sent_us > now) return;
    rtts_ms_.push_back(static_cast<double>(now - pong->ping_sent_us) / 1000.0);
  }
  // ping: sent=N answered=M, and the round trips when any came back.
  std::string line() const {
    std::string out = fmt::format("sent={} answered={}", sent_, rtts_ms_.size());
    if (rtts_ms_.empty()) return out;
    auto sorted = rtts_ms_;
    std::sort(sorted.begin(), sorted.end());
    return out + fmt::format(" rtt_min_ms={:.2f} rtt_p50_ms={:.2f} rtt_max_ms={:.2f}", sorted.front(),
                             sorted[sorted.size() / 2], sorted.back());
  }
  bool silent() const { return sent_ > 0 && rtts_ms_.empty(); }

 private:
  std::uint64_t sent_ = 0;
  std::vector<double> rtts_ms_;
};

// A link that shows its PINGs and PONGs to a tally and is otherwise the link
// it wraps. Everything runs on the link's strand, as the tally does.
class PingCountingLink final : public kova_net::Link {
 public:
  PingCountingLink(std::shared_ptr<kova_net::Link> inner, std::shared_ptr<PingTally> tally)
      : inner_(std::move(inner)), tally_(std::move(tally)) {}

  boost::asio::awaitable<std::expected<kova_net::LinkHalves, kova_net::LinkError>> open_bi(
      std::int32_t priority) override {
    return inner_->open_bi(priority);
  }
  boost::asio::awaitable<std::expected<std::unique_ptr<kova_net::LinkSend>, kova_net::LinkError>> open_uni(
      std::int32_t priority) override {
    return inner_->open_uni(priority);
  }
  boost::asio::awaitable<std::expected<kova_net::LinkHalves, kova_net::LinkError>> accept_bi() override {
    return inner_->accept_bi();
  }
  boost::asio::awaitable<std::expected<std::unique_ptr<kova_net::LinkRecv>, kova_net::LinkError>> accept_uni()
      override {
    return inner_->accept_uni();
  }
  std::expected<void, kova_net::DatagramError> send_datagram(kova_net::LinkBytes&& datagram) override {
    const bool ping = !datagram.empty() && datagram[0] == static_cast<std::uint8_t>(kova_flow::DatagramKind::PING);
    auto sent = inner_->send_datagram(std::move(datagram));
    if (ping && sent) tally_->sent();
    return sent;
  }
  boost::asio::awaitable<void> datagram_room(std::size_t bytes) override { return inner_->datagram_room(bytes); }
  boost::asio::awaitable<std::expected<kova_net::LinkBytes, kova_net::LinkError>> read_datagram() override {
    auto d = co_await inner_->read_datagram();
    if (d) tally_->on_datagram(*d);
    co_return d;
  }
  void set_datagram_sink(std::function<void(std::span<const std::uint8_t>)> sink) override {
    if (!sink) return inner_->set_datagram_sink(nullptr);
    inner_->set_datagram_sink([tally = tally_, sink = std::move(sink)](std::span<const std::uint8_t> d) {
      tally->on_datagram(d);
      sink(d);
    });
  }
  const kova_rt::Strand& strand() const override { return inner_->strand(); }
  std::size_t max_datagram_size() override { return inner_->max_datagram_size(); }
  kova_net::LinkStats stats() override { return inner_->stats(); }
  kova_net::RouteInfo route() override { return inner_->route(); }
  kova_rt::broadcast::Receiver<kova_net::LinkEvent> subscribe() override { return inner_->subscribe(); }
  std::expected<void, kova_net::LinkError> export_keying_material(std::span<const std::uint8_t> label,
                                                                  std::span<const std::uint8_t> context,
                                                                  std::span<std::uint8_t> out) override {
    return inner_->export_keying_material(label, context, out);
  }
  std::optional<kova_net::LinkBytes> peer_key() override { return inner_->peer_key(); }
  std::optional<kova_net::LinkBytes> local_key() override { return inner_->local_key(); }
  void close(std::uint32_t code, std::span<const std::uint8_t> reason) override { inner_->close(code, reason); }

 private:
  std::shared_ptr<kova_net::Link> inner_;
  std::shared_ptr<PingTally> tally_;
};

// ---- The connection.

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string s;
  for (const auto b : bytes) s += fmt::format("{:02x}", b);
  return s;
}

// The host's key as this viewer checks it: the pin decides, and the digest of
// the key the host showed is kept, so that a failed connection can say
// whether the host showed another key or did not answer at all.
class HostKeyCheck final : public kova_net::tls::CertVerifier {
 public:
  HostKeyCheck(const kova_trust::crypto::Sha256Digest& expected,
               std::shared_ptr<const kova_net::tls::CryptoProvider> provider)
      : pin_(kova_net::tls::PinnedIdentity::KovaId{"host", {expected}}, std::move(provider)) {}

  // CertVerifier: the pin's answer.
  std::expected<void, kova_net::tls::CertRefusal> verify(kova_trust::crypto::ByteView end_entity) const override {
    const auto key = kova_net::tls::peer_key_from_cert(end_entity);
    {
      std::lock_guard lock(m_);
      shown_ = key ? std::optional(kova_trust::crypto::key_digest(*key)) : std::nullopt;
      answered_ = true;
    }
    return pin_.verify(end_entity);
  }
  std::span<const kova_net::tls::SignatureScheme> supported_schemes() const override {
    return pin_.supported_schemes();
  }
  std::string describe() const override { return pin_.describe(); }

  // Whether a host showed a certificate at all, and the digest of its key.
  bool answered() const {
    std::lock_guard lock(m_);
    return answered_;
  }
  std::optional<kova_trust::crypto::Sha256Digest> shown() const {
    std::lock_guard lock(m_);
    return shown_;
  }

 private:
  kova_net::tls::PeerVerifier pin_;
  mutable std::mutex m_;
  mutable bool answered_ = false;
  mutable std::optional<kova_trust::crypto::Sha256Digest> shown_;
};

struct Connector {
  kova_rt::Runtime* rt;
  std::shared_ptr<kova_net::quic::Endpoint> endpoint;
  std::shared_ptr<kova_net::PathSocket> sock;
  std::shared_ptr<const kova_net::quic::ClientConfig> config;
  kova_net::SocketAddr host;
  kova_trust::crypto::Sha256Digest host_key;
  std::shared_ptr<const HostKeyCheck> key_check;
  // With --ping: every link shows its PINGs and PONGs to this tally.
  std::shared_ptr<PingTally> pings;
};

// A link to the host on the caller's strand: the first one on the
// session's, and a resume or a join beside it on that same strand. A failure
// says whether the host showed another key or nothing answered.
boost::asio::awaitable<std::expected<std::shared_ptr<kova_net::Link>, std::string>> connect(Connector c) {
  auto ex = co_await boost::asio::this_coro::executor;
  const auto* strand = ex.target<kova_rt::Strand>();
  const auto started = std::chrono::steady_clock::now();
  auto driver = c.endpoint->connect(c.config, c.host, {}, strand ? std::optional(*strand) : std::nullopt);
  if (!driver) co_return std::unexpected(std::string("cannot start the connection"));
  if (auto up = co_await (*driver)->established(); !up) {
    if (const auto shown = c.key_check->shown(); shown && *shown != c.host_key) {
      co_return std::unexpected(fmt::format(
          "the host's key does not match the one given: --host-key {}, the host at {} has {}", hex(c.host_key),
          c.host.to_string(), hex(*shown)));
    }
    if (!c.key_check->answered()) {
      const auto waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      co_return std::unexpected(fmt::format(
          "no answer from {} within {:.1f} s (is the host running, and is this its address and UDP port?)",
          c.host.to_string(), waited));
    }
    co_return std::unexpected("connection failed: " + up.error().text());
  }
  std::shared_ptr<kova_net::Link> link =
      kova_net::QuicLink::create(*driver, c.sock, std::nullopt, kova_net::RouteKind::DirectLan);
  if (c.pings) link = std::make_shared<PingCountingLink>(std::move(link), c.pings);
  co_return link;
}

// What the command line asked of the session beyond getting in, for its outcome.
struct Asked {
  bool stayed = false;
  std::optional<std::filesystem::path> png;  // --save-png
  std::uint64_t png_frame = 0;
  bool input = false;  // --send-input
  bool decode = false;  // --decode or --window
  bool windowed = false;
  std::uint64_t window_events = 0;
  std::shared_ptr<const PingTally> pings;  // --ping
  std::uint64_t kept_terminals = 0;  // --kept-terminals, all of them
  std::uint64_t held_tunnels = 0;    // --held-tunnels, all of them
};

// The sum of the counts printed as `key`= ("3" or "3 reason").
std::uint64_t printed_count(const kova_view::ViewerReport& report, std::string_view key) {
  std::uint64_t n = 0;
  for (const auto& [k, v] : report.results) {
    if (k == key) n += std::strtoull(v.c_str(), nullptr, 10);
  }
  return n;
}

// What the host answered instead of opening ("468 terminal.session_limit").
std::string refusals(const kova_view::ViewerReport& report, std::initializer_list<std::string_view> keys) {
  std::string out;
  for (const auto& [k, v] : report.results) {
    if (std::find(keys.begin(), keys.end(), k) != keys.end()) out += (out.empty() ? "" : ", ") + v;
  }
  return out;
}

// Prints the session's outcome; the exit status.
int report_outcome(const kova_view::ViewerReport& report, const Asked& asked) {
  // A session that got in printed these as it went; one refused before
  // SessionReady says here how far it came.
  if (!report.ready) {
    if (report.hello) std::printf("auth_methods=%zu\n", report.hello->auth_methods().size());
    for (const auto& p : report.prompts) {
      if (p.has_awaiting_approval()) std::printf("awaiting_approval=%u\n", p.awaiting_approval().timeout_s());
    }
    if (report.result) std::printf("auth=%s\n", kova_view::describe(*report.result).c_str());
  }
  if (asked.stayed) std::printf("datagrams received: %zu\n", report.datagrams);
  // What was asked and not done, in the order it is told.
  std::vector<std::string> undone;
  if (report.video) {
    const auto& v = *report.video;
    // Input events sent: the window's, or the one batch of --send-input.
    const std::uint64_t sent = asked.windowed ? asked.window_events : (report.input_sent ? 1 : 0);
    // From SessionReady to the first key frame on screen: what a user waits
    // for the first picture.
    std::string first_key;
    if (report.ready_at && v.first_key_at) {
      first_key = " first_key_ms=" +
                  std::to_string(std::chrono::duration<double, std::milli>(*v.first_key_at - *report.ready_at).count());
    }
    std::printf("video: %s input_sent=%llu%s\n", v.line().c_str(), static_cast<unsigned long long>(sent),
                first_key.c_str());
    // Only the synthetic picture carries a time bar: a desktop shows none at
    // all, and a window shows whatever the screen has. Pictures with and
    // without a readable bar in one stream mean the bar was damaged.
    if (v.frames_decoded == 0) {
      // Said plainly: a session that showed nothing did not do what was asked.
      if (v.datagrams == 0) {
        undone.push_back(asked.windowed ? "no picture: no video came before the window closed"
                                        : "no picture: the host sent no video during the stay");
      } else {
        undone.push_back(fmt::format("no picture: {} datagrams came and none made a whole picture",
                                     v.datagrams));
      }
    } else if (!(v.decode_errors == 0 && (v.bars_unread == 0 || v.bars_read == 0 || asked.windowed))) {
      undone.push_back("the video did not decode cleanly");
    }
  }
  if (asked.png && !(report.video && report.video->png_saved)) {
    undone.push_back(fmt::format("picture {} was not decoded during the stay, so {} was not written", asked.png_frame,
                                 asked.png->string()));
  }
  if (asked.input && !report.input_sent) {
    undone.push_back("no picture was decoded during the stay, so no input was sent");
  }
  // Bounds the host holds to are its answer, but not what was asked for.
  if (const auto opened = printed_count(report, "terminals_opened"); asked.kept_terminals > opened) {
    undone.push_back(fmt::format("{} of {} terminals did not open: {}", asked.kept_terminals - opened,
                                 asked.kept_terminals, refusals(report, {"terminals_refused"})));
  }
  if (const auto opened = printed_count(report, "tunnels_opened"); asked.held_tunnels > opened) {
    undone.push_back(fmt::format("{} of {} tunnels did not open: {}", asked.held_tunnels - opened, asked.held_tunnels,
                                 refusals(report, {"tunnels_refused", "tunnels_unanswered"})));
  }
  if (asked.pings) {
    std::printf("ping=%s\n", asked.pings->line().c_str());
    if (asked.pings->silent()) undone.push_back("no PONG came back for the PINGs sent");
  }
  if (report.goodbye) {
    std::printf("goodbye: %s %s\n", std::string(kova_wire::enum_name(report.goodbye->reason())).c_str(),
                report.goodbye->text().code().c_str());
  }
  std::fflush(stdout);
  // After a failed action the session ended for that failure, which is
  // said; the stay it never reached is no news.
  if (asked.decode && report.ready && !report.video && report.ok()) {
    undone.push_back("no picture: the session ended before its stay");
  }
  if (!report.ok()) {
    std::fprintf(stderr, "kova-viewer: %s\n", report.failure.c_str());
    for (const auto& why : undone) std::fprintf(stderr, "kova-viewer: %s\n", why.c_str());
    return 1;
  }
  for (const auto& why : undone) std::fprintf(stderr, "kova-viewer: %s\n", why.c_str());
  return undone.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<kova_net::SocketAddr> host;
  std::optional<kova_trust::crypto::Sha256Digest> host_key;
  std::filesystem::path keys = "kova-viewer-keys";
  std::optional<std::filesystem::path> signal_dir;
  kova_view::ViewerOptions o;
  bool login_given = false;
  long stay_s = 0;
  bool decode = false;
  bool window = false;
  kova_view::VideoOptions video;
  std::optional<std::string> download;
  std::optional<std::filesystem::path> download_to;
  std::size_t download_at = 0;
  kova_view::UploadOptions upload;
  // Options that only shape another one, by name: --frame is --save-png's,
  // --drop the decoding stay's, the --upload-* ones the uploads after them.
  bool frame_given = false;
  bool drop_given = false;
  bool totp_given = false;
  std::optional<std::string> upload_modifier;  // the last one no --upload has followed yet
  std::uint64_t kept_terminals = 0;
  std::uint64_t held_tunnels = 0;
  bool dropped_given = false;
  bool watch = false;
  // Actions other than file transfers, which a --watch stay cannot run beside.
  std::vector<std::string_view> not_transfers;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const OptionHelp* option = find_option(a);
    if (option == nullptr) return usage_error(fmt::format("unknown option '{}'", a));
    // The actions that read the control stream or the datagrams themselves,
    // or end the connection under the stay.
    static constexpr std::string_view kNotTransfers[] = {
        "--read-clip", "--resume", "--resume-dropped", "--check-lost", "--join", "--terminal", "--tunnel",
        "--held-tunnels", "--list", "--clip-text", "--clip-image", "--kept-terminals", "--clip-hold", "--chat",
        "--screenshot", "--audio"};
    if (std::find(std::begin(kNotTransfers), std::end(kNotTransfers), a) != std::end(kNotTransfers)) {
      not_transfers.push_back(a);
    }
    std::string_view v;
    if (!option->value.empty()) {
      if (i + 1 >= argc) return usage_error(fmt::format("{} needs a value: {} {}", a, a, option->value));
      v = argv[++i];
    }
    auto bad = [&](const std::string& why) { return usage_error(fmt::format("{} {}: {}", a, v, why)); };
    if (a == "--help") {
      print_help();
      return 0;
    } else if (a == "--approval") {
      o.auth = kova_view::ViewerAuth::Approval;
      login_given = true;
    } else if (a == "--grant") {
      o.auth = kova_view::ViewerAuth::Grant;
      login_given = true;
    } else if (a == "--show" || a == "--decode") {
      o.show_displays = true;
      decode = decode || a == "--decode";
    } else if (a == "--watch") {
      o.show_displays = true;
      decode = true;
      watch = true;
    } else if (a == "--send-input") {
      o.send_input = true;
    } else if (a == "--window") {
      window = true;
      o.show_displays = true;
      decode = true;
    } else if (a == "--read-clip") {
      // The host tells a viewer of its clipboard while the viewer sees its screen.
      o.show_displays = true;
      add_read_clip(o);
    } else if (a == "--resume" || a == "--resume-dropped") {
      add_resume(o, a == "--resume-dropped");
      dropped_given = dropped_given || a == "--resume-dropped";
    } else if (a == "--check-lost") {
      if (!dropped_given) {
        return usage_error("--check-lost goes after --resume-dropped: it watches the link that one leaves behind");
      }
      const auto seconds = parse_count(v, 1);
      if (!seconds) return bad("not a whole number of seconds from 1");
      o.actions.push_back(kova_view::left_behind_action(std::chrono::seconds(*seconds)));
    } else if (a == "--terminal-service") {
      if (v.size() != 32 || !is_hex(v)) return bad("not 32 hex digits, as terminal_service= prints them");
      o.terminal_service_id.clear();
      for (std::size_t at = 0; at < v.size(); at += 2) {
        o.terminal_service_id.push_back(static_cast<std::uint8_t>(std::stoul(std::string(v.substr(at, 2)), nullptr, 16)));
      }
    } else if (a == "--join") {
      add_join(o);
    } else if (a == "--host") {
      auto parsed = parse_host(v);
      if (!parsed) return usage_error(fmt::format("--host: {}", parsed.error()));
      host = *parsed;
    } else if (a == "--host-key") {
      auto parsed = parse_digest(v);
      if (!parsed) return bad(parsed.error());
      host_key = *parsed;
    } else if (a == "--keys") {
      keys = std::string(v);
    } else if (a == "--signal-dir") {
      signal_dir = std::filesystem::path(std::string(v));
    } else if (a == "--password") {
      o.auth = kova_view::ViewerAuth::Password;
      o.secret = std::string(v);
      login_given = true;
    } else if (a == "--totp") {
      o.totp = std::string(v);
      totp_given = true;
    } else if (a == "--stay") {
      const auto seconds = parse_count(v);
      if (!seconds) return bad("not a whole number of seconds");
      stay_s = static_cast<long>(*seconds);
    } else if (a == "--save-png") {
      video.save_png = std::string(v);
      if (!video.save_frame) video.save_frame = 0;
    } else if (a == "--drop") {
      // FROM+FOR in milliseconds, counted from the first decoded picture.
      const auto plus = v.find('+');
      const auto from = plus == std::string_view::npos ? std::nullopt : parse_count(v.substr(0, plus));
      const auto length = plus == std::string_view::npos ? std::nullopt : parse_count(v.substr(plus + 1));
      if (!from || !length) return bad("not FROM_MS+FOR_MS, two whole numbers of milliseconds");
      video.drop_window = {std::chrono::milliseconds(*from), std::chrono::milliseconds(*from + *length)};
      drop_given = true;
    } else if (a == "--ping") {
      const auto every = parse_count(v, 1);
      if (!every || *every > 60'000) return bad("not a ping interval from 1 to 60000 ms");
      o.ping_every = std::chrono::milliseconds(*every);
    } else if (a == "--fps") {
      const auto fps = parse_count(v, 1);
      if (!fps || *fps > 1000) return bad("not a frame rate from 1 to 1000");
      o.max_fps = static_cast<std::uint32_t>(*fps);
    } else if (a == "--frame") {
      const auto frame = parse_count(v);
      if (!frame) return bad("not a picture number (0 is the first)");
      video.save_frame = *frame;
      frame_given = true;
    } else if (a == "--purpose") {
      const auto purpose = parse_purpose(v);
      if (!purpose) return bad("not one of desktop, files, terminal, tunnel, companion");
      o.purpose = *purpose;
    } else if (a == "--name") {
      o.display_name = std::string(v);
    } else if (a == "--terminal") {
      add_terminal(o, std::string(v));
    } else if (a == "--tunnel") {
      if (!add_tunnel(o, v)) return bad("not [HOST:]PORT with a port from 1 to 65535");
    } else if (a == "--held-tunnels") {
      if (!add_held_tunnels(o, v, held_tunnels)) return bad("not N:[HOST:]PORT with N from 1 to 10000 and a port from 1 to 65535");
    } else if (a == "--list") {
      o.actions.push_back(kova_view::list_action(std::string(v)));
    } else if (a == "--upload") {
      if (auto file = readable_file(std::string(v)); !file) return usage_error("--upload " + file.error());
      add_upload(o, std::string(v), upload);
      upload_modifier.reset();
    } else if (a == "--upload-transfer") {
      const auto id = parse_count(v);
      if (!id) return bad("not a whole number");
      upload.transfer = *id;
      upload_modifier = std::string(a);
    } else if (a == "--upload-manifest") {
      upload.manifest = true;
      upload_modifier = std::string(a);
    } else if (a == "--upload-part") {
      const auto chunks = parse_count(v, 1);
      if (!chunks) return bad("not a whole number of chunks from 1");
      upload.stop_after_chunks = *chunks;
      upload_modifier = std::string(a);
    } else if (a == "--upload-root") {
      upload.root = std::string(v);
      upload_modifier = std::string(a);
    } else if (a == "--upload-cancel") {
      upload.cancel = true;
      upload_modifier = std::string(a);
    } else if (a == "--download") {
      // Its place in the order is where --download stands; --to may follow.
      if (download) return usage_error("--download: one download per run");
      download = std::string(v);
      download_at = o.actions.size();
      o.actions.emplace_back();
    } else if (a == "--to") {
      download_to = std::string(v);
    } else if (a == "--clip-text") {
      add_clip_text(o, std::string(v));
    } else if (a == "--clip-image") {
      if (auto file = readable_file(std::string(v)); !file) return usage_error("--clip-image " + file.error());
      add_clip_image(o, std::string(v));
    } else if (a == "--kept-terminals") {
      const auto count = parse_count(v, 1);
      if (!count) return bad("not a whole number of terminals from 1");
      o.actions.push_back(kova_view::kept_terminals_action(static_cast<std::size_t>(*count)));
      kept_terminals += *count;
    } else if (a == "--clip-hold") {
      const auto formats = parse_count(v, 1);
      if (!formats) return bad("not a whole number of formats from 1");
      o.actions.push_back(kova_view::clip_hold_action(static_cast<std::size_t>(*formats)));
    } else if (a == "--chat") {
      add_chat(o, std::string(v));
    } else if (a == "--screenshot") {
      add_screenshot(o, std::string(v));
    } else if (a == "--audio") {
      const auto seconds = parse_count(v, 1);
      if (!seconds) return bad("not a whole number of seconds from 1");
      add_audio(o, std::chrono::seconds(*seconds));
    }
  }
  if (!host) return usage_error("--host ADDR:PORT is missing: the host's address and port");
  if (!host_key) return usage_error("--host-key HEX is missing: the SHA-256 of the host's key (its host_key=)");
  if (!login_given) {
    return usage_error("no way to log in: give --password P, --approval (the person at the host admits you) "
                       "or --grant (a grant an earlier approval left)");
  }
  if (totp_given && o.auth != kova_view::ViewerAuth::Password) {
    return usage_error("--totp goes with --password: the one-time code comes after the password");
  }
  if (o.send_input && !decode) return usage_error("--send-input needs --decode or --window");
  // Pictures are decoded, and input and PINGs sent, while the viewer stays
  // (a window stays until it is closed): without a stay none of it happens.
  const bool stays = stay_s > 0 || window || watch;
  if (watch && !not_transfers.empty()) {
    return usage_error(fmt::format("--watch runs beside --upload and --download only, not beside {}",
                                   not_transfers.front()));
  }
  if (frame_given && video.save_png.empty()) {
    return usage_error("--frame N goes with --save-png FILE: it picks the picture that is saved");
  }
  if (drop_given && !decode) {
    return usage_error("--drop needs --decode and --stay SECONDS: it throws datagrams away while a decoding viewer stays");
  }
  if (upload_modifier) {
    return usage_error(fmt::format("{} applies to the --upload FILE options after it, and none follows", *upload_modifier));
  }
  if (!video.save_png.empty() && !decode) {
    return usage_error("--save-png needs --decode or --window: only a decoded picture is saved");
  }
  if (!video.save_png.empty() && !stays) {
    return usage_error("--save-png needs --stay SECONDS: pictures are decoded while the viewer stays");
  }
  if (o.send_input && !stays) {
    return usage_error("--send-input needs --stay SECONDS: the input goes once a picture is decoded during the stay");
  }
  if (o.ping_every > kova_rt::Duration{} && (!decode || !stays)) {
    return usage_error("--ping needs --decode and --stay SECONDS: PINGs go while a decoding viewer stays");
  }
  // After the options that need a decoding stay, whose own words say more.
  if (decode && !stays) {
    return usage_error("--decode needs --stay SECONDS: pictures are decoded while the viewer stays "
                       "(--show alone asks for the displays)");
  }
  if (download && !download_to) return usage_error("--download needs --to FILE: where the download goes");
  if (download_to && !download) return usage_error("--to goes with --download PATH");
  if (download) {
    add_download(o, *download, *download_to);
    // Into the place --download took.
    std::rotate(o.actions.begin() + static_cast<std::ptrdiff_t>(download_at), o.actions.end() - 1, o.actions.end());
    o.actions.erase(o.actions.begin() + static_cast<std::ptrdiff_t>(download_at) + 1);
  }
  if (window) {
    // Before anything starts: Qt would abort the process on a display it
    // cannot open.
    if (const auto problem = kova_viewer::window_display_problem(); !problem.empty()) {
      return usage_error(problem + "; --decode --stay SECONDS prints what arrives without a window");
    }
  }
  offer_features(o);
  if (signal_dir) {
    // The upgrade comes with the attempt's route.
    kova::v1::FeatureVersion upgrade;
    upgrade.set_feature(kova::v1::Feature::FEATURE_PATH_UPGRADE);
    upgrade.set_version(1);
    o.features.push_back(upgrade);
  }
  // A window stays until it is closed, unless a stay was given.
  if (window && stay_s == 0) stay_s = 7 * 24 * 3600;
  o.stay = std::chrono::seconds(stay_s);
  o.stay_beside_actions = watch;
  if (stays && !window) {
    // A window ends with its window; a stay without one on an interrupt.
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    o.stop_stay = [] { return g_interrupted.load(); };
  }
  auto live = window ? std::make_shared<kova_view::LiveInput>() : nullptr;
  auto feed = window ? std::make_shared<kova_viewer::PictureFeed>() : nullptr;
  if (window) {
    o.live_input = live;
    video.on_picture = [feed](const kova_view::DecodedPicture& p) { feed->put(p); };
  }
  if (decode) o.video = std::move(video);
  o.on_result = [](const std::string& key, const std::string& value) {
    std::printf("%s=%s\n", key.c_str(), value.c_str());
    std::fflush(stdout);
  };

  std::error_code ec;
  std::filesystem::create_directories(keys, ec);
  std::filesystem::permissions(keys, std::filesystem::perms::owner_all, ec);
  // Viewers started together on one key folder may each make a key: the
  // store keeps the first and all of them load that one.
  kova_trust::FileSecretStore store(keys);
  auto identity = kova_trust::load_identity_key(store);
  if (!identity) {
    std::fprintf(stderr, "kova-viewer: cannot load or make the device key in %s\n", keys.c_str());
    return 1;
  }
  o.viewer_key.assign((*identity)->spki().begin(), (*identity)->spki().end());

  auto rt = kova_rt::Runtime::create();
  if (!rt) return 1;
  const auto any = kova_net::SocketAddr::v4(0, 0, 0, 0, 0);
  auto io = kova_net::bind_socket(std::span(&any, 1), &(*rt)->executor().context());
  if (!io) {
    std::fputs("kova-viewer: cannot open a UDP socket\n", stderr);
    return 1;
  }
  auto sock = kova_net::PathSocket::create(std::move(*io), &(*rt)->clock());
  const auto transport = kova_net::build_quic_transport_config(1200, false);
  auto key_check = std::make_shared<const HostKeyCheck>(*host_key, kova_net::tls::crypto_provider());
  auto client_tls = kova_net::tls::TlsClientConfig::create(
      kova_net::tls::crypto_provider(), (*identity)->certificate(), (*identity)->pkcs8(),
      std::shared_ptr<const kova_net::tls::CertVerifier>(key_check), {std::string(kova_net::tls::kAlpnKova)});
  if (!client_tls) {
    std::fputs("kova-viewer: cannot set up TLS with the device key\n", stderr);
    return 1;
  }
  auto server_tls = kova_net::tls::server_config(**identity);
  auto client = kova_net::quic::new_client_config(*client_tls, transport);
  auto server = kova_net::quic::new_endpoint_config(server_tls, transport);
  auto settings = kova_net::quic::new_endpoint_settings();
  if (!client || !server || !settings) {
    std::fputs("kova-viewer: cannot set up QUIC\n", stderr);
    return 1;
  }
  auto endpoint = kova_net::quic::Endpoint::start((*rt)->executor().context(), (*rt)->clock(), sock, *settings, *server);
  auto dial = *host;
  std::shared_ptr<kova_viewer::AttemptRoute> route;
  if (signal_dir) {
    route = std::make_shared<kova_viewer::AttemptRoute>(sock, (*rt)->clock(), *host, o.on_result);
    const auto cert = (*identity)->certificate();
    auto reached = (*rt)->block_on(route->reach(*signal_dir, cert, std::chrono::seconds(20)));
    if (!reached) {
      std::fprintf(stderr, "kova-viewer: the connection attempt failed: %s\n", reached.error().c_str());
      route->stop();
      const std::uint8_t none = 0;
      endpoint->close(0, std::span(&none, 0));
      (*rt)->block_on(endpoint->shutdown());
      return 1;
    }
    // The host is known by the route's alias from here on.
    dial = *reached;
    o.on_path_candidates = [route](const kova::v1::PathCandidates& c) { return route->on_host_candidates(c); };
  }
  const auto pings = o.ping_every > kova_rt::Duration{} ? std::make_shared<PingTally>() : nullptr;
  const Connector connector{rt->get(), endpoint, sock, *client, dial, *host_key, key_check, pings};
  Asked asked;
  asked.kept_terminals = kept_terminals;
  asked.held_tunnels = held_tunnels;
  o.connect = [connector] { return connect(connector); };

  const auto session = [&]() -> int {
    // The viewer's strand: its connections and its session run there.
    auto body = [](kova_rt::Runtime* rt, Connector connector, kova_view::ViewerOptions o,
                   Asked asked) -> boost::asio::awaitable<int> {
      auto link = co_await connect(connector);
      if (!link) {
        std::fprintf(stderr, "kova-viewer: %s\n", link.error().c_str());
        co_return 1;
      }
      if (o.video && !o.video->save_png.empty()) {
        asked.png = o.video->save_png;
        asked.png_frame = o.video->save_frame.value_or(0);
      }
      asked.input = o.send_input;
      asked.decode = o.video.has_value();
      const auto live = o.live_input;
      asked.windowed = live != nullptr;
      asked.stayed = o.stay > kova_rt::Duration{};
      asked.pings = connector.pings;
      auto running = kova_view::run_viewer(*link, rt->clock(), std::move(o));
      const auto report = co_await std::move(running);
      const std::uint8_t none = 0;
      (*link)->close(0, std::span(&none, 0));
      if (asked.windowed) asked.window_events = live->counts().events;
      co_return report_outcome(report, asked);
    };
    return (*rt)->block_on([](kova_rt::Runtime* rt, boost::asio::awaitable<int> body) -> boost::asio::awaitable<int> {
      auto on_strand = kova_rt::spawn(rt->make_strand(), std::move(body), "viewer");
      auto done = co_await on_strand.join();
      co_return done ? *done : 1;
    }(rt->get(), body(rt->get(), connector, std::move(o), asked)));
  };
  const int status =
      window ? kova_viewer::run_window(argc, argv, "kova-viewer: " + host->to_string(), live, feed, session) : session();
  if (route) {
    route->report();
    route->stop();
  }
  const std::uint8_t none = 0;
  endpoint->close(0, std::span(&none, 0));
  (*rt)->block_on(endpoint->shutdown());
  // The options were made before the runtime and would outlive it: what they
  // hold of the connection (the endpoint, the socket) goes while it runs.
  o = kova_view::ViewerOptions{};
  return status;
}
