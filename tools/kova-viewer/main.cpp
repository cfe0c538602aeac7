// kova-viewer: connects to a host over QUIC as a viewer of our own, prints
// what the host answers, drives the viewer's features, and says plainly
// what failed.
//
//   kova-viewer --host 192.0.2.7:4433 --host-key <sha256 hex of the host key>
//               [--keys DIR] [--password P [--totp CODE] | --approval | --grant]
//               [--stay SECONDS] [--show] [--decode [--save-png FILE [--frame N]]]
//               [--send-input] [--fps N] [--drop FROM_MS+FOR_MS] [--name NAME]
//               [--window] [feature options]
//
// --show asks for every display and counts the datagrams; --decode also
// decodes the video and prints one line of key=value fields (frames, rate,
// losses, repairs, latency from the time bar); --save-png writes decoded
// picture N (default 0) as an RGBA PNG; --send-input sends a key, a click and
// a text once the first picture is decoded; --fps asks for a frame rate;
// --drop throws away every datagram in a window counted from the first
// decoded picture, and the report says how soon pictures came back.
// --window (implies --decode) shows the display in a window and sends the
// window's pointer, buttons, wheel and keys to the host; the session lasts
// until the window is closed (or --stay runs out).
//
// Feature options, run in the order given once the session is ready; each
// prints one key=value line per result:
//   --terminal "CMD"        opens a terminal, runs CMD, prints output= lines and exit=
//   --tunnel [HOST:]PORT    a tunnel to PORT on the host's loopback (or HOST):
//                           sends a line, prints reply=
//   --upload FILE           into the host's default destination; prints path=,
//                           reads the saved file back and checks its hash
//   --download PATH --to FILE   the host's PATH into FILE, every chunk checked
//   --clip-text TEXT, --clip-image PNG   offers this viewer's clipboard
//   --read-clip             waits for the host's clipboard offer and prints it
//   --chat TEXT             chat to the person at the host
//   --screenshot FILE       the first display as a PNG
//   --audio SECONDS         plays the host's sound: packets, playout, level
//   --resume                leaves and comes back with the resume token (and
//                           comes back when the host ends the session during --stay)
//   --resume-dropped        as --resume, but the old link is left open and silent,
//                           as a lost one is, when the viewer comes back
//   --join                  a second connection joins this viewer's kova session
//
// While staying, chat from the host prints as chat=; when the host ends the
// session, its reason prints as goodbye= (and goodbye_text=).
//
// The viewer's P-256 device key lives in DIR (default ./kova-viewer-keys),
// made on first use. Exit status: 0 admitted and every feature as asked
// (and, when decoding, every picture decoded with its time bar), 1 refused
// or failed, 2 usage.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kova_net/path/path_socket.hpp"
#include "kova_net/path/udp_io_linux.hpp"
#include "kova_net/quic/quic_endpoint.hpp"
#include "kova_net/quic/quic_link.hpp"
#include "kova_net/tls/tls.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_trust/credentials/identity.hpp"
#include "kova_trust/credentials/secret_store.hpp"
#include "kova_trust/crypto/random.hpp"
#include "kova_view/viewer.hpp"
#include "kova_view/viewer_actions.hpp"
#include "kova_wire/names.hpp"
#include "viewer_window.hpp"

namespace {

int usage() {
  std::fputs(
      "usage: kova-viewer --host ADDR:PORT --host-key SHA256HEX [--keys DIR]\n"
      "                   [--password P [--totp CODE] | --approval | --grant] [--stay SECONDS] [--show]\n"
      "                   [--decode [--save-png FILE [--frame N]]] [--send-input] [--fps N]\n"
      "                   [--drop FROM_MS+FOR_MS] [--name NAME] [--window]\n"
      "                   [--terminal CMD] [--tunnel [HOST:]PORT] [--upload FILE] [--download PATH --to FILE]\n"
      "                   [--clip-text TEXT] [--clip-image PNG] [--read-clip] [--chat TEXT]\n"
      "                   [--clip-hold FORMATS]\n"
      "                   [--screenshot FILE] [--audio SECONDS] [--resume] [--resume-dropped] [--join]\n",
      stderr);
  return 2;
}

std::optional<kova_trust::crypto::Sha256Digest> parse_digest(std::string_view hex) {
  kova_trust::crypto::Sha256Digest d{};
  if (hex.size() != d.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < d.size(); ++i) {
    unsigned v = 0;
    if (std::sscanf(std::string(hex.substr(2 * i, 2)).c_str(), "%2x", &v) != 1) return std::nullopt;
    d[i] = static_cast<std::uint8_t>(v);
  }
  return d;
}

std::optional<std::uint32_t> parse_port(std::string_view text) {
  char* end = nullptr;
  const std::string s(text);
  const unsigned long v = std::strtoul(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v == 0 || v > 65'535) return std::nullopt;
  return static_cast<std::uint32_t>(v);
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

bool add_tunnel(kova_view::ViewerOptions& o, std::string_view target) {
  std::string host = "127.0.0.1";
  const auto colon = target.rfind(':');
  if (colon != std::string_view::npos) {
    host = std::string(target.substr(0, colon));
    target = target.substr(colon + 1);
  }
  const auto port = parse_port(target);
  if (!port || host.empty()) return false;
  o.actions.push_back(kova_view::tunnel_action(std::move(host), *port));
  return true;
}

void add_upload(kova_view::ViewerOptions& o, std::filesystem::path file) {
  o.actions.push_back(kova_view::upload_action(std::move(file)));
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

// ---- The connection.

struct Connector {
  kova_rt::Runtime* rt;
  std::shared_ptr<kova_net::quic::Endpoint> endpoint;
  std::shared_ptr<kova_net::PathSocket> sock;
  std::shared_ptr<const kova_net::quic::ClientConfig> config;
  kova_net::SocketAddr host;
};

// A link to the host on the caller's strand: the first one on the
// session's, and a resume or a join beside it on that same strand.
boost::asio::awaitable<std::expected<std::shared_ptr<kova_net::Link>, std::string>> connect(Connector c) {
  auto ex = co_await boost::asio::this_coro::executor;
  const auto* strand = ex.target<kova_rt::Strand>();
  auto driver = c.endpoint->connect(c.config, c.host, {}, strand ? std::optional(*strand) : std::nullopt);
  if (!driver) co_return std::unexpected(std::string("cannot start the connection"));
  if (auto up = co_await (*driver)->established(); !up) co_return std::unexpected("connection failed: " + up.error().text());
  std::shared_ptr<kova_net::Link> link =
      kova_net::QuicLink::create(*driver, c.sock, std::nullopt, kova_net::RouteKind::DirectLan);
  co_return link;
}

// Prints the session's outcome; the exit status.
int report_outcome(const kova_view::ViewerReport& report, bool stayed, bool want_png, bool want_input,
                   bool windowed) {
  if (report.hello) std::printf("HostHello: %zu auth methods offered\n", report.hello->auth_methods().size());
  if (report.result) std::printf("auth: %s\n", kova_view::describe(*report.result).c_str());
  if (report.ready) {
    std::printf("SessionReady: resume window %u s, %zu displays\n", report.ready->resume_window_s(),
                report.ready->layout().displays_size());
  }
  if (stayed) std::printf("datagrams received: %zu\n", report.datagrams);
  bool video_ok = true;
  if (report.video) {
    const auto& v = *report.video;
    std::printf("video: %s input_sent=%d\n", v.line().c_str(), report.input_sent ? 1 : 0);
    video_ok = v.frames_decoded > 0 && v.decode_errors == 0 && (v.bars_unread == 0 || windowed) &&
               (!want_png || v.png_saved) &&
               (!want_input || report.input_sent);
  }
  if (report.goodbye) {
    std::printf("goodbye: %s %s\n", std::string(kova_wire::enum_name(report.goodbye->reason())).c_str(),
                report.goodbye->text().code().c_str());
  }
  std::fflush(stdout);
  if (!report.ok()) {
    std::fprintf(stderr, "kova-viewer: %s\n", report.failure.c_str());
    return 1;
  }
  if (!video_ok) {
    std::fputs("kova-viewer: the video did not decode cleanly\n", stderr);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<kova_net::SocketAddr> host;
  std::optional<kova_trust::crypto::Sha256Digest> host_key;
  std::filesystem::path keys = "kova-viewer-keys";
  kova_view::ViewerOptions o;
  long stay_s = 0;
  bool decode = false;
  bool window = false;
  kova_view::VideoOptions video;
  std::optional<std::string> download;
  std::optional<std::filesystem::path> download_to;
  std::size_t download_at = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (a == "--approval") {
      o.auth = kova_view::ViewerAuth::Approval;
    } else if (a == "--grant") {
      o.auth = kova_view::ViewerAuth::Grant;
    } else if (a == "--show" || a == "--decode") {
      o.show_displays = true;
      decode = decode || a == "--decode";
    } else if (a == "--send-input") {
      o.send_input = true;
    } else if (a == "--window") {
      window = true;
      o.show_displays = true;
      decode = true;
    } else if (a == "--read-clip") {
      add_read_clip(o);
    } else if (a == "--resume" || a == "--resume-dropped") {
      add_resume(o, a == "--resume-dropped");
    } else if (a == "--join") {
      add_join(o);
    } else if (auto v = value(); !v) {
      return usage();
    } else if (a == "--host") {
      host = kova_net::SocketAddr::parse(*v);
      if (!host) return usage();
    } else if (a == "--host-key") {
      host_key = parse_digest(*v);
      if (!host_key) return usage();
    } else if (a == "--keys") {
      keys = std::string(*v);
    } else if (a == "--password") {
      o.auth = kova_view::ViewerAuth::Password;
      o.secret = std::string(*v);
    } else if (a == "--totp") {
      o.totp = std::string(*v);
    } else if (a == "--stay") {
      stay_s = std::strtol(std::string(*v).c_str(), nullptr, 10);
    } else if (a == "--save-png") {
      video.save_png = std::string(*v);
      if (!video.save_frame) video.save_frame = 0;
    } else if (a == "--drop") {
      // FROM+FOR in milliseconds, counted from the first decoded picture.
      unsigned from = 0, length = 0;
      if (std::sscanf(std::string(*v).c_str(), "%u+%u", &from, &length) != 2) return usage();
      video.drop_window = {std::chrono::milliseconds(from), std::chrono::milliseconds(from + length)};
    } else if (a == "--fps") {
      o.max_fps = static_cast<std::uint32_t>(std::strtoul(std::string(*v).c_str(), nullptr, 10));
    } else if (a == "--frame") {
      video.save_frame = std::strtoull(std::string(*v).c_str(), nullptr, 10);
    } else if (a == "--name") {
      o.display_name = std::string(*v);
    } else if (a == "--terminal") {
      add_terminal(o, std::string(*v));
    } else if (a == "--tunnel") {
      if (!add_tunnel(o, *v)) return usage();
    } else if (a == "--upload") {
      add_upload(o, std::string(*v));
    } else if (a == "--download") {
      // Its place in the order is where --download stands; --to may follow.
      if (download) return usage();
      download = std::string(*v);
      download_at = o.actions.size();
      o.actions.emplace_back();
    } else if (a == "--to") {
      download_to = std::string(*v);
    } else if (a == "--clip-text") {
      add_clip_text(o, std::string(*v));
    } else if (a == "--clip-image") {
      add_clip_image(o, std::string(*v));
    } else if (a == "--clip-hold") {
      o.actions.push_back(kova_view::clip_hold_action(std::strtoul(std::string(*v).c_str(), nullptr, 10)));
    } else if (a == "--chat") {
      add_chat(o, std::string(*v));
    } else if (a == "--screenshot") {
      add_screenshot(o, std::string(*v));
    } else if (a == "--audio") {
      const long seconds = std::strtol(std::string(*v).c_str(), nullptr, 10);
      if (seconds <= 0) return usage();
      add_audio(o, std::chrono::seconds(seconds));
    } else {
      return usage();
    }
  }
  if (!host || !host_key) return usage();
  if (o.send_input && !decode) return usage();
  if (download.has_value() != download_to.has_value()) return usage();
  if (download) {
    add_download(o, *download, *download_to);
    // Into the place --download took.
    std::rotate(o.actions.begin() + static_cast<std::ptrdiff_t>(download_at), o.actions.end() - 1, o.actions.end());
    o.actions.erase(o.actions.begin() + static_cast<std::ptrdiff_t>(download_at) + 1);
  }
  offer_features(o);
  // A window stays until it is closed, unless a stay was given.
  if (window && stay_s == 0) stay_s = 7 * 24 * 3600;
  o.stay = std::chrono::seconds(stay_s);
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
  auto client_tls = kova_net::tls::client_config(**identity, kova_net::tls::PinnedIdentity::KovaId{"host", {*host_key}});
  auto server_tls = kova_net::tls::server_config(**identity);
  auto client = kova_net::quic::new_client_config(client_tls, transport);
  auto server = kova_net::quic::new_endpoint_config(server_tls, transport);
  auto settings = kova_net::quic::new_endpoint_settings();
  if (!client || !server || !settings) {
    std::fputs("kova-viewer: cannot set up QUIC\n", stderr);
    return 1;
  }
  auto endpoint = kova_net::quic::Endpoint::start((*rt)->executor().context(), (*rt)->clock(), sock, *settings, *server);
  const Connector connector{rt->get(), endpoint, sock, *client, *host};
  o.connect = [connector] { return connect(connector); };

  const auto session = [&]() -> int {
    // The viewer's strand: its connections and its session run there.
    auto body = [](kova_rt::Runtime* rt, Connector connector, kova_view::ViewerOptions o) -> boost::asio::awaitable<int> {
      auto link = co_await connect(connector);
      if (!link) {
        std::fprintf(stderr, "kova-viewer: %s\n", link.error().c_str());
        co_return 1;
      }
      const bool want_png = o.video && !o.video->save_png.empty();
      const bool want_input = o.send_input;
      // A window shows any screen; only the synthetic picture carries a time bar.
      const bool windowed = o.live_input != nullptr;
      const bool stayed = o.stay > kova_rt::Duration{};
      auto running = kova_view::run_viewer(*link, rt->clock(), std::move(o));
      const auto report = co_await std::move(running);
      const std::uint8_t none = 0;
      (*link)->close(0, std::span(&none, 0));
      co_return report_outcome(report, stayed, want_png, want_input, windowed);
    };
    return (*rt)->block_on([](kova_rt::Runtime* rt, boost::asio::awaitable<int> body) -> boost::asio::awaitable<int> {
      auto on_strand = kova_rt::spawn(rt->make_strand(), std::move(body), "viewer");
      auto done = co_await on_strand.join();
      co_return done ? *done : 1;
    }(rt->get(), body(rt->get(), connector, std::move(o))));
  };
  const int status =
      window ? kova_viewer::run_window(argc, argv, "kova-viewer: " + host->to_string(), live, feed, session) : session();
  const std::uint8_t none = 0;
  endpoint->close(0, std::span(&none, 0));
  (*rt)->block_on(endpoint->shutdown());
  return status;
}
