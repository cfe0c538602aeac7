#include "kova_view/viewer.hpp"

#include <atomic>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kova/v1/display.kova.hpp"
#include "kova/v1/input.kova.hpp"
#include "kova/v1/video.kova.hpp"
#include "kova_flow/datagram.hpp"
#include "kova/v1/enums.kova.hpp"
#include "kova/v1/stream_open.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/viewer_message.kova.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"
#include "kova_session/control/control_frames.hpp"
#include "kova_session/handshake/features.hpp"
#include "kova_trust/crypto/digests.hpp"
#include "kova_trust/crypto/random.hpp"
#include "kova_trust/opaque/opaque_protocol.hpp"
#include "kova_wire/names.hpp"
#include "kova_wire/wire.hpp"

namespace kova_view {
namespace {

using kova::v1::AuthMethod;
using kova::v1::HostMessage;
using kova::v1::ViewerMessage;
using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> view(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string frame(const ViewerMessage& m) {
  const std::string body = m.encode(kova_wire::Profile::Preserving);
  std::string out;
  std::uint64_t n = body.size();
  do {
    std::uint8_t b = n & 0x7f;
    n >>= 7;
    if (n) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n);
  return out + body;
}

// The viewer's end of the control stream.
class Control final : public ViewerControl {
 public:
  Control(kova_net::LinkHalves halves, kova_rt::Clock& clock, kova_rt::Duration patience)
      : send_(std::move(halves.first)), recv_(std::move(halves.second)), clock_(clock), patience_(patience) {}

  boost::asio::awaitable<std::expected<void, std::string>> send(const ViewerMessage& m) override {
    const std::string f = frame(m);
    std::span<const std::uint8_t> rest = view(f);
    while (!rest.empty()) {
      auto n = co_await send_->write(rest);
      if (!n) co_return std::unexpected("control stream write failed: " + n.error().text());
      rest = rest.subspan(*n);
    }
    co_return std::expected<void, std::string>{};
  }

  // The next host message; an error says why none came.
  boost::asio::awaitable<std::expected<HostMessage, std::string>> next(kova_rt::Duration limit) override {
    const auto deadline = clock_.now() + limit;
    for (;;) {
      auto f = reader_.next_frame();
      if (!f) co_return std::unexpected("bad frame from the host: " + f.error().message());
      if (*f) {
        auto m = HostMessage::decode(
            std::string_view(reinterpret_cast<const char*>((*f)->data()), (*f)->size()), kova_wire::Profile::Preserving);
        if (!m) co_return std::unexpected(std::string("host message does not decode"));
        co_return std::move(*m);
      }
      if (ended_) co_return std::unexpected(std::string("the host closed the control stream"));
      auto ex = co_await boost::asio::this_coro::executor;
      auto read = kova_rt::spawn(ex, read_some(), "viewer-read");
      auto r = co_await kova_rt::select(read.on_join(), kova_rt::on_deadline(clock_, deadline));
      if (r.index() == 1) {
        (void)co_await read.shutdown();
        co_return std::unexpected(std::string("no answer from the host in time"));
      }
      auto& got = std::get<0>(r);
      if (!got || !*got) co_return std::unexpected(std::string("the link to the host failed"));
    }
  }
  boost::asio::awaitable<std::expected<HostMessage, std::string>> next() { co_return co_await next(patience_); }

  void finish() { (void)send_->finish(); }

 private:
  boost::asio::awaitable<bool> read_some() {
    std::array<std::uint8_t, 16384> buf{};
    auto n = co_await recv_->read(buf);
    if (!n) co_return false;
    if (*n == 0) ended_ = true;
    reader_.append(std::span(buf.data(), *n));
    co_return true;
  }

  std::unique_ptr<kova_net::LinkSend> send_;
  std::unique_ptr<kova_net::LinkRecv> recv_;
  kova_rt::Clock& clock_;
  kova_rt::Duration patience_;
  kova_session::StreamFrameReader reader_{65'536};
  bool ended_ = false;
};

ViewerMessage auth_reply(kova::v1::AuthReply r) {
  ViewerMessage m;
  *m.mutable_auth() = std::move(r);
  return m;
}

// Waits for the next AuthPrompt, recording it; errors for anything else.
boost::asio::awaitable<std::expected<kova::v1::AuthPrompt, std::string>> next_prompt(Control& c, ViewerReport& report) {
  for (;;) {
    auto m = co_await c.next();
    if (!m) co_return std::unexpected(m.error());
    if (m->has_goodbye()) {
      report.goodbye = m->goodbye();
      co_return std::unexpected("the host said goodbye during authentication (reason " +
                                std::string(kova_wire::enum_name(m->goodbye().reason())) + ")");
    }
    if (!m->has_auth()) continue;
    report.prompts.push_back(m->auth());
    if (m->auth().has_result()) report.result = m->auth().result();
    co_return m->auth();
  }
}

boost::asio::awaitable<std::expected<void, std::string>> authenticate(Control& c, kova_net::Link& link,
                                                                      const ViewerOptions& o, ViewerReport& report) {
  kova::v1::AuthPrompt prompt;
  if (o.auth == ViewerAuth::Approval || o.auth == ViewerAuth::Grant) {
    kova::v1::AuthReply r;
    r.set_method(o.auth == ViewerAuth::Approval ? AuthMethod::AUTH_METHOD_APPROVAL : AuthMethod::AUTH_METHOD_DEVICE_GRANT);
    if (auto s = co_await c.send(auth_reply(std::move(r))); !s) co_return std::unexpected(s.error());
    auto p = co_await next_prompt(c, report);
    if (!p) co_return std::unexpected(p.error());
    // Approval: the host first says how long it will wait.
    if (p->has_awaiting_approval()) p = co_await next_prompt(c, report);
    if (!p) co_return std::unexpected(p.error());
    prompt = std::move(*p);
  } else {
    const AuthMethod secret =
        o.auth == ViewerAuth::Password ? AuthMethod::AUTH_METHOD_PASSWORD : AuthMethod::AUTH_METHOD_ONE_TIME_CODE;
    const auto host_key = link.peer_key().value_or(Bytes{});
    kova_session::ChannelBinding binding{};
    const std::string_view label = kova_session::kExporterLabel;
    if (!link.export_keying_material(std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), {},
                                     binding)) {
      co_return std::unexpected(std::string("keying material export failed"));
    }
    auto client = kova_trust::opaque::client_start(view(o.secret), kova_trust::system_random_source());
    if (!client) co_return std::unexpected(std::string("OPAQUE start failed"));
    kova::v1::AuthReply r;
    r.mutable_opaque_init()->set_secret(secret);
    r.mutable_opaque_init()->set_ke1(std::string(client->ke1.begin(), client->ke1.end()));
    r.mutable_opaque_init()->set_suite(kova_session::kOpaqueSuite);
    if (auto s = co_await c.send(auth_reply(std::move(r))); !s) co_return std::unexpected(s.error());
    auto p = co_await next_prompt(c, report);
    if (!p) co_return std::unexpected(p.error());
    if (!p->has_opaque_start()) {
      prompt = std::move(*p);
    } else {
      report.got_ke2 = true;
      const auto context = kova_trust::crypto::auth_digest(binding, host_key, o.viewer_key,
                                                           static_cast<std::uint32_t>(kova_wire::enum_number(o.purpose)),
                                                           static_cast<std::uint32_t>(kova_wire::enum_number(secret)));
      auto finished = kova_trust::opaque::client_finish(
          *client, view(o.secret), view(p->opaque_start().ke2()),
          kova_trust::opaque::Identities::of(kova_trust::crypto::account_context(host_key)), context, o.stretch);
      // A wrong secret still answers, so the host sees a finished attempt.
      const Bytes ke3 = finished ? Bytes(finished->ke3.begin(), finished->ke3.end()) : Bytes(64, 0);
      kova::v1::AuthReply f;
      f.mutable_opaque_finish()->set_ke3(std::string(ke3.begin(), ke3.end()));
      if (auto s = co_await c.send(auth_reply(std::move(f))); !s) co_return std::unexpected(s.error());
      p = co_await next_prompt(c, report);
      if (!p) co_return std::unexpected(p.error());
      prompt = std::move(*p);
    }
  }
  if (prompt.has_second_factor()) {
    if (!o.totp) co_return std::unexpected(std::string("the host asks for a TOTP code and none was given"));
    kova::v1::AuthReply r;
    r.mutable_second_factor()->set_totp_code(*o.totp);
    if (auto s = co_await c.send(auth_reply(std::move(r))); !s) co_return std::unexpected(s.error());
    auto p = co_await next_prompt(c, report);
    if (!p) co_return std::unexpected(p.error());
    if (p->has_second_factor()) co_return std::unexpected(std::string("the TOTP code was wrong"));
    prompt = std::move(*p);
  }
  if (!prompt.has_result()) co_return std::unexpected(std::string("unexpected authentication prompt"));
  if (!prompt.result().ok()) co_return std::unexpected("authentication refused: " + describe(prompt.result()));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<void> count_datagrams(std::shared_ptr<kova_net::Link> link, std::size_t* count) {
  for (;;) {
    auto d = co_await link->read_datagram();
    if (!d) co_return;
    ++*count;
  }
}

// The stay of a decoding viewer: the datagram reader, the poller that sends
// the reference viewer's answers, and the control reader follow one state
// on one strand.
struct Media {
  Media(std::shared_ptr<kova_net::Link> l, VideoOptions options, bool input)
      : link(std::move(l)), receiver(std::move(options)), send_input(input) {}
  std::shared_ptr<kova_net::Link> link;
  VideoReceiver receiver;
  kova::v1::DisplayLayout layout;
  std::uint32_t input_epoch = 0;
  std::shared_ptr<LiveInput> live;
  bool send_input = false;
  bool input_sent = false;
  // Set by the stay's end, on another thread than the strand.
  std::atomic<bool> stop{false};
  std::string failure;

  void send_answers(VideoReceiver::Clock::time_point now) {
    for (auto& d : receiver.poll(now)) (void)link->send_datagram(std::move(d));
    if (live) {
      if (auto d = live->poll(now)) (void)link->send_datagram(std::move(*d));
    }
    if (send_input && !input_sent && receiver.report().frames_decoded > 0) send_input_batch();
  }

  // A key press and release, a click at the middle of the first display and
  // a text, in one INPUT datagram.
  void send_input_batch() {
    input_sent = true;
    if (layout.displays().empty()) {
      failure = "no display to click on";
      return;
    }
    const auto& f = layout.displays().front().frame();
    const std::int32_t x = f.x() + static_cast<std::int32_t>(f.width() / 2);
    const std::int32_t y = f.y() + static_cast<std::int32_t>(f.height() / 2);
    kova::v1::InputBatch batch;
    batch.set_layout_generation(layout.generation());
    batch.set_input_epoch(input_epoch);
    batch.mutable_pointer()->set_x(x);
    batch.mutable_pointer()->set_y(y);
    batch.mutable_pointer()->set_seq(1);
    std::uint32_t seq = 0;
    const auto event = [&]() -> kova::v1::InputEvent& {
      kova::v1::InputEvent e;
      e.set_seq(++seq);
      batch.add_events(std::move(e));
      return batch.mutable_events()->back();
    };
    constexpr std::uint32_t kUsageA = 0x0007'0004;  // keyboard page, "a"
    for (const bool down : {true, false}) {
      auto* k = event().mutable_key();
      k->set_usage(kUsageA);
      k->set_down(down);
    }
    for (const bool down : {true, false}) {
      auto* b = event().mutable_button();
      b->set_button(0);
      b->set_down(down);
      b->set_x(x);
      b->set_y(y);
    }
    event().mutable_text()->set_text("kova");
    const std::string body = batch.encode(kova_wire::Profile::Preserving);
    Bytes d{static_cast<std::uint8_t>(kova_flow::DatagramKind::INPUT), 0, 0, 0};
    d.insert(d.end(), body.begin(), body.end());
    if (!link->send_datagram(std::move(d))) failure = "the input batch was not sent";
  }
};

boost::asio::awaitable<void> media_reader(std::shared_ptr<Media> m) {
  for (std::uint32_t n = 1;; ++n) {
    // Datagrams that are already there complete the read at once: without
    // a turn given back now and then, a receiver that decodes slower than
    // pictures arrive would hold the strand for good.
    if (n % 16 == 0) co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    if (m->stop) co_return;
    auto d = co_await m->link->read_datagram();
    if (!d) co_return;
    const auto now = VideoReceiver::Clock::now();
    if (m->live) m->live->on_datagram(*d);
    m->receiver.on_datagram(*d, now);
    m->send_answers(now);
  }
}

boost::asio::awaitable<void> media_poller(std::shared_ptr<Media> m, kova_rt::Clock& clock) {
  for (;;) {
    co_await kova_rt::sleep_for(clock, std::chrono::milliseconds(5));
    m->send_answers(VideoReceiver::Clock::now());
  }
}

// Follows the host's stream announcements and layouts until told to stop.
boost::asio::awaitable<void> media_control(std::shared_ptr<Media> m, Control& c) {
  while (!m->stop) {
    auto msg = co_await c.next(std::chrono::milliseconds(100));
    if (!msg) continue;
    if (msg->has_video_start()) m->receiver.on_stream_start(msg->video_start());
    if (msg->has_layout()) m->layout = msg->layout();
    if (m->live) {
      if (msg->has_video_start()) m->live->on_stream_start(msg->video_start());
      if (msg->has_layout()) m->live->on_layout(msg->layout());
      if (msg->has_input_reset()) m->live->on_epoch(msg->input_reset().epoch());
    }
  }
}

}  // namespace

std::string describe(const kova::v1::AuthResult& result) {
  if (result.ok()) return "accepted";
  std::string s(kova_wire::enum_name(result.failure()));
  if (result.retry_after_s() != 0) s += fmt::format(", retry after {} s", result.retry_after_s());
  return s;
}

boost::asio::awaitable<ViewerReport> run_viewer(std::shared_ptr<kova_net::Link> link, kova_rt::Clock& clock,
                                                     ViewerOptions o) {
  ViewerReport report;
  auto halves = co_await link->open_bi(0);
  if (!halves) {
    report.failure = "cannot open the control stream: " + halves.error().text();
    co_return report;
  }
  Control c(std::move(*halves), clock, o.patience);
  auto fail = [&](std::string text) -> ViewerReport {
    report.failure = std::move(text);
    return report;
  };
  if (!o.send_hello) {
    // Nothing at all: a stream only exists for the host once data arrives.
    ViewerMessage empty;
    (void)empty;
    auto m = co_await c.next();
    if (m && m->has_goodbye()) report.goodbye = m->goodbye();
    co_return fail(m ? "the host answered a silent viewer" : m.error());
  }
  ViewerMessage hello;
  auto* h = hello.mutable_hello();
  h->set_app_version("0.1.0");
  h->set_purpose(o.purpose);
  h->set_display_name(o.display_name);
  h->set_resume_token(o.resume_token);
  if (o.features.empty()) {
    kova::v1::FeatureVersion resume;
    resume.set_feature(static_cast<kova::v1::Feature>(34));
    resume.set_version(1);
    h->add_features(resume);
  } else {
    h->set_features(o.features);
  }
  if (!o.decoders.empty()) h->set_decoders(o.decoders);
  if (o.max_fps != 0) h->mutable_settings()->set_max_fps(o.max_fps);
  if (auto s = co_await c.send(hello); !s) co_return fail(s.error());
  for (;;) {
    auto m = co_await c.next();
    if (!m) co_return fail("no HostHello: " + m.error());
    if (m->has_goodbye()) {
      report.goodbye = m->goodbye();
      co_return fail("the host said goodbye before its hello");
    }
    if (m->has_hello()) {
      report.hello = m->hello();
      break;
    }
  }
  if (o.auth == ViewerAuth::Silent) {
    auto m = co_await c.next();
    if (m && m->has_goodbye()) report.goodbye = m->goodbye();
    co_return fail("stayed silent after HostHello");
  }
  // A resumed viewer is let in without a prompt.
  if (o.resume_token.empty()) {
    if (auto a = co_await authenticate(c, *link, o, report); !a) {
      // A refusal the host would let it retry is ended by the viewer; after
      // a final one the host says goodbye. Keep the host's for the report.
      ViewerMessage bye;
      bye.mutable_goodbye()->set_reason(kova::v1::CloseReason::CLOSE_REASON_NORMAL);
      (void)co_await c.send(bye);
      while (!report.goodbye) {
        auto m = co_await c.next();
        if (!m) break;
        if (m->has_goodbye()) report.goodbye = m->goodbye();
      }
      co_return fail(a.error());
    }
  }
  for (;;) {
    auto m = co_await c.next();
    if (!m) co_return fail("no SessionReady: " + m.error());
    if (m->has_goodbye()) {
      report.goodbye = m->goodbye();
      co_return fail("the host said goodbye instead of SessionReady");
    }
    if (m->has_auth() && m->auth().has_result()) {
      report.prompts.push_back(m->auth());
      report.result = m->auth().result();
      if (!report.result->ok()) co_return fail("resume refused: " + describe(*report.result));
      continue;
    }
    if (m->has_ready()) {
      report.ready = m->ready();
      break;
    }
  }
  if (o.show_displays && report.ready) {
    ViewerMessage select;
    for (const auto& d : report.ready->layout().displays()) select.mutable_select_displays()->add_ids(d.id());
    if (auto s = co_await c.send(select); !s) co_return fail(s.error());
  }
  if (o.script) {
    if (std::string failed = co_await o.script(link, c); !failed.empty()) co_return fail(std::move(failed));
  }
  if (o.stay > kova_rt::Duration{} && o.video) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto media = std::make_shared<Media>(link, *o.video, o.send_input);
    if (report.ready) {
      media->layout = report.ready->layout();
      media->input_epoch = report.ready->input_epoch();
    }
    if (o.live_input) {
      media->live = o.live_input;
      media->live->on_layout(media->layout);
      media->live->on_epoch(media->input_epoch);
    }
    auto strand = boost::asio::make_strand(ex);
    auto reader = kova_rt::spawn(strand, media_reader(media), "viewer-media");
    auto poller = kova_rt::spawn(strand, media_poller(media, clock), "viewer-media-poll");
    auto control = kova_rt::spawn(strand, media_control(media, c), "viewer-media-control");
    if (o.live_input) {
      // A window's stay lasts until the window is done with it.
      const auto until = clock.now() + o.stay;
      while (!o.live_input->finished() && clock.now() < until) {
        co_await kova_rt::sleep_for(clock, std::chrono::milliseconds(50));
      }
    } else {
      co_await kova_rt::sleep_for(clock, o.stay);
    }
    media->stop = true;
    (void)co_await control.join();
    (void)co_await poller.shutdown();
    (void)co_await reader.shutdown();
    report.video = media->receiver.report();
    report.datagrams = report.video->datagrams;
    report.input_sent = media->input_sent;
    if (!media->failure.empty()) co_return fail(media->failure);
  } else if (o.stay > kova_rt::Duration{}) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto counter = kova_rt::spawn(ex, count_datagrams(link, &report.datagrams), "viewer-datagrams");
    co_await kova_rt::sleep_for(clock, o.stay);
    (void)co_await counter.shutdown();
  }
  if (o.goodbye) {
    ViewerMessage bye;
    bye.mutable_goodbye()->set_reason(kova::v1::CloseReason::CLOSE_REASON_NORMAL);
    bye.mutable_goodbye()->set_retry(o.come_back);
    if (auto s = co_await c.send(bye); !s) co_return fail(s.error());
    for (;;) {
      auto m = co_await c.next();
      if (!m) break;  // the host closed
      if (m->has_goodbye()) {
        report.goodbye = m->goodbye();
        break;
      }
    }
    c.finish();
  }
  co_return report;
}

boost::asio::awaitable<std::expected<ViewerTunnel, std::string>> open_tunnel(std::shared_ptr<kova_net::Link> link,
                                                                             std::string host, std::uint32_t port) {
  auto halves = co_await link->open_bi(0);
  if (!halves) co_return std::unexpected(std::string("tunnel stream: no stream"));
  kova::v1::StreamOpen opening;
  opening.set_kind(kova::v1::StreamKind::STREAM_KIND_TUNNEL);
  opening.mutable_tunnel()->set_host(std::move(host));
  opening.mutable_tunnel()->set_port(port);
  const std::string encoded = opening.encode(kova_wire::Profile::Preserving);
  std::string header;
  std::uint64_t n = encoded.size();
  do {
    std::uint8_t b = n & 0x7f;
    n >>= 7;
    if (n) b |= 0x80;
    header.push_back(static_cast<char>(b));
  } while (n);
  header += encoded;
  std::span<const std::uint8_t> rest = view(header);
  while (!rest.empty()) {
    auto w = co_await halves->first->write(rest);
    if (!w) co_return std::unexpected("tunnel stream write failed: " + w.error().text());
    rest = rest.subspan(*w);
  }
  // The answer alone: the prefix byte by byte, then exactly the frame, so
  // the service's bytes stay in the stream.
  std::vector<std::uint8_t> prefix;
  std::uint64_t length = 0;
  for (;;) {
    std::uint8_t b = 0;
    auto r = co_await halves->second->read(std::span(&b, 1));
    if (!r) co_return std::unexpected("tunnel answer read failed: " + r.error().text());
    if (*r == 0) co_return std::unexpected(std::string("tunnel stream ended before the answer"));
    prefix.push_back(b);
    const auto lp = kova_wire::read_length_prefix(prefix.data(), prefix.size(), 5);
    if (lp.status == kova_wire::LengthPrefix::Status::Malformed) {
      co_return std::unexpected(std::string("tunnel answer: malformed varint"));
    }
    if (lp.status == kova_wire::LengthPrefix::Status::Ok) {
      length = lp.length;
      break;
    }
  }
  if (length > 1'024) co_return std::unexpected(std::string("tunnel answer above 1 KiB"));
  std::vector<std::uint8_t> body(static_cast<std::size_t>(length));
  for (std::size_t got = 0; got < body.size();) {
    auto r = co_await halves->second->read(std::span(body).subspan(got));
    if (!r || *r == 0) co_return std::unexpected(std::string("tunnel stream ended inside the answer"));
    got += *r;
  }
  auto result = kova::v1::TunnelResult::decode(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), kova_wire::Profile::Strict);
  if (!result) co_return std::unexpected(std::string("tunnel answer does not decode"));
  co_return ViewerTunnel{std::move(*result), std::move(halves->first), std::move(halves->second)};
}

}  // namespace kova_view
