#include "kova_view/viewer.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <utility>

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
#include "kova/v1/stats.kova.hpp"
#include "kova/v1/viewer_message.kova.hpp"
#include "kova_rt/broadcast.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"
#include "kova_session/control/control_frames.hpp"
#include "kova_session/handshake/features.hpp"
#include "kova_trust/crypto/digests.hpp"
#include "kova_trust/crypto/random.hpp"
#include "kova_trust/opaque/opaque_protocol.hpp"
#include "kova_view/viewer_files.hpp"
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

// The viewer's end of the control stream. A pump task reads the host's
// frames as they come and queues them decoded, so that waiting for the next
// message with a time limit never cuts a read short.
class Control final : public ViewerControl {
 public:
  using Item = std::expected<HostMessage, std::string>;

  // `events` is the link's, subscribed before the stream opened, so that a
  // close of the connection is never missed.
  Control(kova_net::LinkHalves halves, kova_rt::broadcast::Receiver<kova_net::LinkEvent> events, kova_rt::Clock& clock,
          kova_rt::Duration patience, const boost::asio::any_io_executor& strand)
      : Control(std::move(halves), std::move(events), clock, patience, strand,
                kova_rt::mpsc::unbounded_channel<Item>()) {}
  ~Control() override { pump_.abort(); }
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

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

  // The next host message within `limit`, nullopt when none came; an error
  // once the stream has ended or failed (and at every later call).
  boost::asio::awaitable<std::expected<std::optional<HostMessage>, std::string>> poll(kova_rt::Duration limit) {
    if (!end_.empty()) co_return std::unexpected(end_);
    auto r = co_await kova_rt::select(rx_.on_recv(), kova_rt::on_timeout(clock_, limit));
    if (r.index() == 1) co_return std::optional<HostMessage>{};
    auto& got = std::get<0>(r);
    if (!got || !*got) {
      std::string ended = got ? got->error() : std::string("the host closed the control stream");
      // A host that closes the connection says why in its close. After the
      // stream's end it lingers up to 2 s for us to close first, then closes
      // with its code; a failed stream has the close already.
      auto closed = co_await host_close();
      end_ = closed ? std::move(*closed) : std::move(ended);
      co_return std::unexpected(end_);
    }
    co_return std::optional<HostMessage>(std::move(**got));
  }

  // The next host message; an error says why none came.
  boost::asio::awaitable<std::expected<HostMessage, std::string>> next(kova_rt::Duration limit) override {
    auto m = co_await poll(limit);
    if (!m) co_return std::unexpected(m.error());
    if (!*m) co_return std::unexpected(std::string("no answer from the host in time"));
    co_return std::move(**m);
  }
  boost::asio::awaitable<std::expected<HostMessage, std::string>> next() { co_return co_await next(patience_); }

  void finish() { (void)send_->finish(); }
  bool ended() const { return !end_.empty(); }
  // Set once the host's Goodbye has come off the stream, read or not.
  std::shared_ptr<const bool> goodbye_arrived() const { return goodbye_arrived_; }

 private:
  Control(kova_net::LinkHalves halves, kova_rt::broadcast::Receiver<kova_net::LinkEvent> events, kova_rt::Clock& clock,
          kova_rt::Duration patience, const boost::asio::any_io_executor& strand,
          std::pair<kova_rt::mpsc::Sender<Item>, kova_rt::mpsc::Receiver<Item>> queue)
      : send_(std::move(halves.first)),
        events_(std::move(events)),
        clock_(clock),
        patience_(patience),
        rx_(std::move(queue.second)) {
    pump_ = kova_rt::spawn(strand, pump(std::move(halves.second), std::move(queue.first), goodbye_arrived_),
                           "viewer-control");
  }

 public:
  kova_rt::Duration patience() const { return patience_; }

 private:
  static boost::asio::awaitable<void> pump(std::unique_ptr<kova_net::LinkRecv> recv, kova_rt::mpsc::Sender<Item> out,
                                           std::shared_ptr<bool> goodbye) {
    kova_session::StreamFrameReader reader{65'536};
    std::array<std::uint8_t, 16384> buf{};
    for (;;) {
      auto f = reader.next_frame();
      if (!f) {
        (void)out.try_send(std::unexpected("bad frame from the host: " + f.error().message()));
        co_return;
      }
      if (*f) {
        auto m = HostMessage::decode(
            std::string_view(reinterpret_cast<const char*>((*f)->data()), (*f)->size()), kova_wire::Profile::Preserving);
        if (!m) {
          (void)out.try_send(std::unexpected(std::string("host message does not decode")));
          co_return;
        }
        if (m->has_goodbye()) *goodbye = true;
        if (!out.try_send(std::move(*m))) co_return;
        continue;
      }
      auto n = co_await recv->read(buf);
      if (!n) {
        (void)out.try_send(std::unexpected(std::string("the link to the host failed")));
        co_return;
      }
      // The end of the stream closes the queue once it is read.
      if (*n == 0) co_return;
      reader.append(std::span(buf.data(), *n));
    }
  }

  // "the host closed the connection (code N): reason" when the host closed
  // it with a code, waiting out the host's linger for the close; nullopt
  // otherwise.
  boost::asio::awaitable<std::optional<std::string>> host_close() {
    for (;;) {
      auto r = co_await kova_rt::select(events_.on_recv(), kova_rt::on_timeout(clock_, kCloseWait));
      if (r.index() == 1) co_return std::nullopt;
      auto& e = std::get<0>(r);
      if (!e) {
        if (e.error() == kova_rt::RecvError::Closed) co_return std::nullopt;
        continue;  // missed some: the closure is the last, still kept
      }
      const auto* c = std::get_if<kova_net::LinkEvent::Closed>(&e->value);
      if (c == nullptr || !c->remote) continue;
      std::string text = fmt::format("the host closed the connection (code {})", c->code);
      if (!c->reason.empty()) text += ": " + std::string(c->reason.begin(), c->reason.end());
      co_return text;
    }
  }
  static constexpr kova_rt::Duration kCloseWait = std::chrono::seconds(3);

  std::unique_ptr<kova_net::LinkSend> send_;
  kova_rt::broadcast::Receiver<kova_net::LinkEvent> events_;
  kova_rt::Clock& clock_;
  kova_rt::Duration patience_;
  kova_rt::mpsc::Receiver<Item> rx_;
  std::shared_ptr<bool> goodbye_arrived_ = std::make_shared<bool>(false);
  kova_rt::JoinHandle<void> pump_;
  std::string end_;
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

// Counts the host's datagrams while the viewer stays without decoding.
boost::asio::awaitable<void> count_datagrams(std::shared_ptr<kova_net::Link> link, std::shared_ptr<std::size_t> count,
                                            std::deque<kova_net::LinkBytes> set_aside) {
  *count += set_aside.size();
  for (;;) {
    auto d = co_await link->read_datagram();
    if (!d) co_return;
    ++*count;
  }
}

// The stay of a decoding viewer: the datagram reader, the poller that sends
// the reference viewer's answers, and the session's control reader follow
// one state on one strand.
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

boost::asio::awaitable<void> media_reader(std::shared_ptr<Media> m, std::deque<kova_net::LinkBytes> set_aside) {
  for (std::uint32_t n = 1;; ++n) {
    // Datagrams that are already there complete the read at once: without
    // a turn given back now and then, a receiver that decodes slower than
    // pictures arrive would hold the strand for good, and the stay could
    // not end it.
    if (n % 16 == 0) co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    // What the actions before read and left goes first, as it came.
    std::optional<kova_net::LinkBytes> d;
    if (!set_aside.empty()) {
      d = std::move(set_aside.front());
      set_aside.pop_front();
    } else {
      auto read = co_await m->link->read_datagram();
      if (!read) co_return;
      d = std::move(*read);
    }
    const auto now = VideoReceiver::Clock::now();
    if (m->live) m->live->on_datagram(*d);
    m->receiver.on_datagram(*d, now);
    m->send_answers(now);
  }
}

boost::asio::awaitable<void> media_poller(std::shared_ptr<Media> m, kova_rt::Clock& clock,
                                          kova_rt::Duration ping_every) {
  std::uint32_t pings = 0;
  auto next_ping = clock.now() + ping_every;
  for (;;) {
    co_await kova_rt::sleep_for(clock, std::chrono::milliseconds(5));
    const auto now = VideoReceiver::Clock::now();
    m->send_answers(now);
    if (ping_every > kova_rt::Duration{} && clock.now() >= next_ping) {
      next_ping += ping_every;
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
      (void)m->link->send_datagram(kova_flow::build_ping(++pings, static_cast<std::uint64_t>(us)));
    }
  }
}

// One connection's session from SessionReady on.
struct Live {
  std::shared_ptr<kova_net::Link> link;
  std::unique_ptr<Control> control;
  kova::v1::HostHello hello;
  kova::v1::SessionReady ready;
};

// How long a viewer whose window was closed waits for the host's goodbye.
constexpr kova_rt::Duration kClosedWindowGoodbyeWait = std::chrono::seconds(1);
// A host whose goodbye lets the viewer try again (a restart) is given this
// long to come back, tried again this often while nothing answers.
constexpr kova_rt::Duration kComeBackWindow = std::chrono::seconds(10);
constexpr kova_rt::Duration kComeBackPause = std::chrono::milliseconds(250);

ViewerMessage goodbye_message(bool retry) {
  ViewerMessage bye;
  bye.mutable_goodbye()->set_reason(kova::v1::CloseReason::CLOSE_REASON_NORMAL);
  bye.mutable_goodbye()->set_retry(retry);
  return bye;
}

// The settings the hello carries, when any differs from the host's default.
std::optional<kova::v1::SessionSettings> hello_settings(const ViewerOptions& o) {
  if (o.max_fps == 0 && !o.audio) return std::nullopt;
  kova::v1::SessionSettings settings;
  if (o.max_fps != 0) settings.set_max_fps(o.max_fps);
  settings.set_audio(o.audio);
  return settings;
}

std::vector<kova::v1::FeatureVersion> offered_features(const ViewerOptions& o) {
  if (!o.features.empty()) return o.features;
  kova::v1::FeatureVersion resume;
  resume.set_feature(kova::v1::Feature::FEATURE_SESSION_RESUME);
  resume.set_version(1);
  return {resume};
}

// What a viewer hears when the host did not take its resume token: that,
// and the authentication methods the host offered instead.
std::string resume_not_taken(const kova::v1::HostHello& hello) {
  std::string methods;
  for (const auto method : hello.auth_methods()) {
    if (!methods.empty()) methods += ", ";
    methods += kova_wire::enum_name(method);
  }
  if (methods.empty()) methods = "none offered";
  return "the host did not take the resume token; it asks for authentication instead (" + methods + ")";
}

// Runs the handshake on `link` up to SessionReady: the hello (with
// `resume_token` when coming back), then the authentication `auth` asks for
// (none for a resume; for a join, the host's unprompted answer).
boost::asio::awaitable<std::expected<Live, std::string>> establish(std::shared_ptr<kova_net::Link> link,
                                                                   kova_rt::Clock& clock, const ViewerOptions& o,
                                                                   ViewerAuth auth, std::string resume_token,
                                                                   ViewerReport& report) {
  auto events = link->subscribe();
  auto halves = co_await link->open_bi(0);
  if (!halves) co_return std::unexpected("cannot open the control stream: " + halves.error().text());
  auto c = std::make_unique<Control>(std::move(*halves), std::move(events), clock, o.patience,
                                     co_await boost::asio::this_coro::executor);
  if (!o.send_hello) {
    // Nothing at all: a stream only exists for the host once data arrives.
    auto m = co_await c->next();
    if (m && m->has_goodbye()) report.goodbye = m->goodbye();
    co_return std::unexpected(m ? std::string("the host answered a silent viewer") : m.error());
  }
  ViewerMessage hello;
  auto* h = hello.mutable_hello();
  h->set_app_version("0.1.0");
  h->set_purpose(o.purpose);
  h->set_display_name(o.display_name);
  h->set_resume_token(resume_token);
  h->set_features(offered_features(o));
  if (!o.decoders.empty()) h->set_decoders(o.decoders);
  if (auto settings = hello_settings(o)) h->set_settings(std::move(*settings));
  if (o.audio) {
    h->mutable_audio()->set_playback(true);
    h->mutable_audio()->add_sample_rates(48'000);
  }
  if (!o.kova_session.empty()) h->set_kova_session(std::string(o.kova_session.begin(), o.kova_session.end()));
  if (!o.terminal_service_id.empty()) {
    h->set_terminal_service_id(std::string(o.terminal_service_id.begin(), o.terminal_service_id.end()));
  }
  if (auto s = co_await c->send(hello); !s) co_return std::unexpected(s.error());
  Live live;
  for (;;) {
    auto m = co_await c->next();
    if (!m) co_return std::unexpected("no HostHello: " + m.error());
    if (m->has_goodbye()) {
      report.goodbye = m->goodbye();
      co_return std::unexpected(std::string("the host said goodbye before its hello"));
    }
    if (m->has_hello()) {
      live.hello = m->hello();
      break;
    }
  }
  if (!report.hello) report.hello = live.hello;
  if (auth == ViewerAuth::Silent) {
    auto m = co_await c->next();
    if (m && m->has_goodbye()) report.goodbye = m->goodbye();
    co_return std::unexpected(std::string("stayed silent after HostHello"));
  }
  if (auth == ViewerAuth::Join && resume_token.empty()) {
    // A kova session that admits the viewer answers right after its hello;
    // a host that waits for an authentication did not admit it.
    constexpr auto kJoinAnswer = std::chrono::seconds(10);
    for (bool admitted = false; !admitted;) {
      auto m = co_await c->next(std::min<kova_rt::Duration>(o.patience, kJoinAnswer));
      if (!m) co_return std::unexpected("not admitted by the kova session: " + m.error());
      if (m->has_goodbye()) {
        report.goodbye = m->goodbye();
        co_return std::unexpected(std::string("the host said goodbye instead of admitting the join"));
      }
      if (!m->has_auth()) continue;
      report.prompts.push_back(m->auth());
      if (m->auth().has_result()) report.result = m->auth().result();
      if (!m->auth().has_result() || !m->auth().result().ok()) {
        co_return std::unexpected(std::string("not admitted by the kova session"));
      }
      admitted = true;
    }
  } else if (resume_token.empty()) {
    ViewerOptions how = o;
    how.auth = auth;
    if (auto a = co_await authenticate(*c, *link, how, report); !a) {
      // A refusal the host would let it retry is ended by the viewer; after
      // a final one the host says goodbye. Keep the host's for the report.
      (void)co_await c->send(goodbye_message(false));
      while (!report.goodbye) {
        auto m = co_await c->next();
        if (!m) break;
        if (m->has_goodbye()) report.goodbye = m->goodbye();
      }
      // The host's goodbye says why it refused, when it does.
      if (report.goodbye && report.goodbye->has_text()) {
        const auto& why = report.goodbye->text();
        const std::string& said = why.fallback().empty() ? why.code() : why.fallback();
        if (!said.empty()) co_return std::unexpected(a.error() + " (" + said + ")");
      }
      co_return std::unexpected(a.error());
    }
  }
  // A resumed viewer is let in without a prompt: a host that takes the token
  // queues its result right behind its hello. One that does not takes the
  // hello's methods as its prompt and waits for an authentication, so its
  // silence (or a prompt) is the answer, said at once rather than after the
  // patience.
  std::optional<HostMessage> first;
  if (!resume_token.empty()) {
    constexpr auto kResumeAnswer = std::chrono::seconds(3);
    auto m = co_await c->poll(std::min<kova_rt::Duration>(o.patience, kResumeAnswer));
    if (!m) co_return std::unexpected("no SessionReady: " + m.error());
    if (!*m) co_return std::unexpected(resume_not_taken(live.hello));
    first = std::move(**m);
  }
  for (;;) {
    // (No co_await inside a conditional expression: g++ 12 gets those wrong.)
    std::expected<HostMessage, std::string> m = std::unexpected(std::string());
    if (first) {
      m = std::move(*first);
      first.reset();
    } else {
      m = co_await c->next();
    }
    if (!m) co_return std::unexpected("no SessionReady: " + m.error());
    if (!resume_token.empty() && m->has_auth() && !m->auth().has_result()) {
      report.prompts.push_back(m->auth());
      co_return std::unexpected(resume_not_taken(live.hello));
    }
    if (m->has_goodbye()) {
      report.goodbye = m->goodbye();
      co_return std::unexpected(std::string("the host said goodbye instead of SessionReady"));
    }
    if (m->has_auth() && m->auth().has_result()) {
      report.prompts.push_back(m->auth());
      report.result = m->auth().result();
      if (!report.result->ok()) co_return std::unexpected("resume refused: " + describe(*report.result));
      continue;
    }
    if (m->has_ready()) {
      live.ready = m->ready();
      if (!report.ready_at) report.ready_at = std::chrono::steady_clock::now();
      break;
    }
  }
  live.link = std::move(link);
  live.control = std::move(c);
  co_return live;
}

// A value as one printed line: control characters and backslashes escaped.
std::string one_line(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto b = static_cast<unsigned char>(ch);
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (b < 0x20 || b == 0x7f) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out += ch;
    }
  }
  return out;
}

// The host's statistics as one printed line: what limits its rate and, when
// it sent them, its resource figures.
// The host's statistics as two short lines a person can read: what sets the
// rate, and (once the host has a figure) the Mac's load in MiB and GiB.
std::string host_stats_line(const kova::v1::HostStats& st) {
  const auto& r = st.rate();
  std::string line = fmt::format("target_kbps={} limiter={} mode={} pushback_pct={} fps_limit={} fps_limiter={}",
                                 st.target_kbps(), r.limiter(), r.mode(), r.pushback_pct(), r.fps_limit(),
                                 r.fps_limiter());
  // The loss figures only while they say something.
  if (r.loss_limit_kbps() != 0) {
    line += fmt::format(" loss_limit_kbps={} loss_limit_hold_s={:.1f}", r.loss_limit_kbps(), r.loss_limit_hold_s());
  }
  if (r.random_loss_pct() != 0) line += fmt::format(" random_loss_pct={:.2f}", r.random_loss_pct());
  if (r.competitive()) line += " competitive=1";
  return line;
}

std::string host_load_line(const kova::v1::HostResources& res) {
  constexpr double kMiB = 1024.0 * 1024.0;
  constexpr double kGiB = kMiB * 1024.0;
  return fmt::format(
      "cpu_total_pct={:.1f} cpu_kova_pct={:.1f} memory_used_mib={:.0f} memory_total_mib={:.0f} memory_kova_mib={:.1f} "
      "disk_used_gib={:.1f} disk_total_gib={:.1f} disk_kova_mib={:.1f}",
      res.cpu_total_pct(), res.cpu_kova_pct(), static_cast<double>(res.memory_used_bytes()) / kMiB,
      static_cast<double>(res.memory_total_bytes()) / kMiB, static_cast<double>(res.memory_kova_bytes()) / kMiB,
      static_cast<double>(res.disk_used_bytes()) / kGiB, static_cast<double>(res.disk_total_bytes()) / kGiB,
      static_cast<double>(res.disk_kova_bytes()) / kMiB);
}

// The session as actions and the stay see it: the current connection, the
// host's streams on it, the printed results, and the further connections a
// resume or a join opens (closed when the session ends).
class SessionImpl final : public ViewerSession {
 public:
  SessionImpl(const ViewerOptions& o, ViewerReport& report, kova_rt::Clock& clock, Live live,
              boost::asio::any_io_executor strand)
      : o_(o), report_(report), clock_(clock), strand_(std::move(strand)), live_(std::move(live)) {
    streams_ = std::make_unique<HostStreams>(live_.link, strand_);
    layout_ = live_.ready.layout();
  }
  ~SessionImpl() override { close_opened_links(); }

  // ViewerSession
  std::shared_ptr<kova_net::Link> link() override { return live_.link; }
  kova_rt::Clock& clock() override { return clock_; }
  const kova::v1::HostHello& hello() const override { return live_.hello; }
  const kova::v1::SessionReady& ready() const override { return live_.ready; }
  bool negotiated(kova::v1::Feature feature) const override {
    const auto has = [feature](const auto& list) {
      return std::any_of(list.begin(), list.end(), [feature](const kova::v1::FeatureVersion& v) {
        return v.feature() == feature && v.version() != 0;
      });
    };
    return has(offered_features(o_)) && has(live_.hello.features());
  }
  boost::asio::awaitable<std::expected<void, std::string>> send(const ViewerMessage& m) override {
    co_return co_await live_.control->send(m);
  }
  boost::asio::awaitable<std::expected<std::optional<HostMessage>, std::string>> next(
      kova_rt::Duration limit) override {
    auto m = co_await live_.control->poll(limit);
    if (!m || !*m) co_return m;
    const HostMessage& msg = **m;
    if (msg.has_goodbye()) {
      record_goodbye(msg.goodbye());
      co_return std::unexpected("the host ended the session (" +
                                std::string(kova_wire::enum_name(msg.goodbye().reason())) + ")");
    }
    if (msg.has_chat()) result("chat", msg.chat().text());
    if (msg.has_stats()) {
      result("host_stats", host_stats_line(msg.stats()));
      if (msg.stats().has_resources()) result("host_load", host_load_line(msg.stats().resources()));
    }
    if (msg.has_audio_start()) audio_start_ = msg.audio_start();
    if (msg.has_audio_stop() && audio_start_ && audio_start_->stream() == msg.audio_stop().stream()) audio_start_.reset();
    if (msg.has_video_start()) video_starts_.insert_or_assign(msg.video_start().stream(), msg.video_start());
    if (msg.has_video_stop()) video_starts_.erase(msg.video_stop().stream());
    if (msg.has_layout()) layout_ = msg.layout();
    if (msg.has_candidates() && o_.on_path_candidates) {
      if (auto own = o_.on_path_candidates(msg.candidates())) {
        ViewerMessage reply;
        reply.set_candidates(std::move(*own));
        if (auto sent = co_await live_.control->send(reply); !sent) co_return std::unexpected(sent.error());
      }
    }
    co_return m;
  }
  HostStreams& streams() override { return *streams_; }
  std::optional<kova::v1::AudioStreamStart> audio_started() const override { return audio_start_; }
  void set_aside(kova_net::LinkBytes datagram) override {
    // Past the limit the later ones go: the stay's repair asks for them.
    if (set_aside_.size() < kSetAsideLimit) set_aside_.push_back(std::move(datagram));
  }
  std::deque<kova_net::LinkBytes> take_set_aside() { return std::exchange(set_aside_, {}); }

  // The video streams announced and not stopped, by stream.
  const std::map<std::uint32_t, kova::v1::VideoStreamStart>& video_streams() const { return video_starts_; }
  const kova::v1::DisplayLayout& layout() const { return layout_; }
  void result(std::string key, std::string value) override {
    value = one_line(value);
    if (o_.on_result) o_.on_result(key, value);
    report_.results.emplace_back(std::move(key), std::move(value));
  }
  boost::asio::awaitable<std::expected<void, std::string>> resume(bool dropped) override {
    if (auto why = why_no_resume(); !why.empty()) co_return std::unexpected(why);
    const std::string token = live_.ready.resume_token();
    if (dropped) {
      streams_.reset();
      lost_.push_back(std::move(live_));
      // What still comes on the lost link once the host has said its
      // Goodbye there, counted as it arrives.
      auto late = std::make_shared<std::size_t>(0);
      lost_late_ = late;
      lost_.back().link->set_datagram_sink(
          [arrived = lost_.back().control->goodbye_arrived(), late](std::span<const std::uint8_t>) {
            if (*arrived) ++*late;
          });
    } else {
      co_await leave(true);
    }
    auto coming = come_back(token);
    co_return co_await std::move(coming);
  }

  Control& control() { return *live_.control; }
  // The link the latest resume over a lost link left behind; none before.
  Live* left_behind() { return lost_.empty() ? nullptr : &lost_.back(); }
  // Datagrams that reached that link after the host's Goodbye on it.
  std::size_t late_datagrams() const { return lost_late_ ? *lost_late_ : 0; }

  // Why the session could not be resumed; empty when it can.
  std::string why_no_resume() const {
    if (!negotiated(kova::v1::Feature::FEATURE_SESSION_RESUME)) return "the host does not offer session resume";
    if (live_.ready.resume_token().empty()) return "the host gave no resume token";
    if (!o_.connect) return "no way to connect again";
    return {};
  }

  // After the host ended the session: back with the resume token. When its
  // goodbye lets the viewer try again, a host that is restarting may refuse
  // or not answer for a while: tries that reach no host's hello go on over
  // the come-back window (within the token's own).
  boost::asio::awaitable<std::expected<void, std::string>> resume_after_end() {
    if (auto why = why_no_resume(); !why.empty()) co_return std::unexpected(why);
    const std::string token = live_.ready.resume_token();
    const bool may_retry = report_.goodbye && report_.goodbye->retry();
    const auto until =
        clock_.now() + std::min<kova_rt::Duration>(kComeBackWindow, std::chrono::seconds(live_.ready.resume_window_s()));
    co_await leave(false);
    for (;;) {
      bool reached = false;
      auto coming = come_back(token, &reached);
      auto back = co_await std::move(coming);
      if (back || reached || !may_retry || clock_.now() + kComeBackPause >= until) co_return back;
      co_await kova_rt::sleep_for(clock_, kComeBackPause);
    }
  }

  // A second connection joined to this session's kova session.
  boost::asio::awaitable<std::expected<Live, std::string>> connect_joined(ViewerReport& joined_report) {
    if (o_.kova_session.size() != 16) co_return std::unexpected(std::string("no kova session was asked for"));
    if (!negotiated(kova::v1::Feature::FEATURE_SESSIONS)) {
      co_return std::unexpected(std::string("the host does not offer kova sessions"));
    }
    if (!live_.ready.has_join()) co_return std::unexpected(std::string("the host started no kova session"));
    auto link = co_await connect();
    if (!link) co_return std::unexpected(link.error());
    // (Named first: g++ 12 destroys temporaries passed to a coroutine inside
    // a co_await expression twice.)
    auto joining = establish(*link, clock_, o_, ViewerAuth::Join, {}, joined_report);
    co_return co_await std::move(joining);
  }

  // Says goodbye on a connection of this session (not the current one) and
  // lets it go.
  boost::asio::awaitable<void> leave_other(Live& other) {
    (void)co_await other.control->send(goodbye_message(false));
    co_await await_goodbye(*other.control, nullptr);
    other.control->finish();
    close_link(*other.link);
  }

  void record_goodbye(const kova::v1::Goodbye& g) {
    report_.goodbye = g;
    result("goodbye", std::string(kova_wire::enum_name(g.reason())));
    if (!g.text().code().empty()) {
      result("goodbye_text", g.text().fallback().empty() ? g.text().code() : g.text().code() + ": " + g.text().fallback());
    }
  }

  // The end of the session: Goodbye (asking the host to keep it when
  // `retry`), the host's answer, the end of the control stream.
  boost::asio::awaitable<std::expected<void, std::string>> say_goodbye(bool retry) {
    if (auto s = co_await live_.control->send(goodbye_message(retry)); !s) co_return s;
    // A person who closed the window waits only a moment for the host's
    // answer; it says nothing they still need.
    co_await await_goodbye(*live_.control, &report_, o_.live_input ? kClosedWindowGoodbyeWait : live_.control->patience());
    live_.control->finish();
    co_return std::expected<void, std::string>{};
  }

  void close_opened_links() {
    for (auto& l : opened_) close_link(*l);
    opened_.clear();
  }

 private:
  static void close_link(kova_net::Link& link) {
    const std::uint8_t none = 0;
    link.close(0, std::span(&none, 0));
  }

  // Reads until the host's goodbye or the end of the stream, at most the
  // patience (or `limit`); the goodbye goes into `report` when one is given.
  boost::asio::awaitable<void> await_goodbye(Control& c, ViewerReport* report) {
    co_await await_goodbye(c, report, c.patience());
  }
  boost::asio::awaitable<void> await_goodbye(Control& c, ViewerReport* report, kova_rt::Duration limit) {
    const auto deadline = clock_.now() + limit;
    while (clock_.now() < deadline) {
      auto m = co_await c.poll(deadline - clock_.now());
      if (!m || !*m) co_return;
      if ((*m)->has_goodbye()) {
        if (report) report->goodbye = (*m)->goodbye();
        co_return;
      }
    }
  }

  boost::asio::awaitable<std::expected<std::shared_ptr<kova_net::Link>, std::string>> connect() {
    auto link = co_await o_.connect();
    if (!link) co_return std::unexpected("cannot connect again: " + link.error());
    opened_.push_back(*link);
    co_return link;
  }

  // Leaves the current connection; with `say_goodbye`, the goodbye asks the
  // host to keep the session for a return.
  boost::asio::awaitable<void> leave(bool say_goodbye) {
    if (say_goodbye) {
      (void)co_await live_.control->send(goodbye_message(true));
      co_await await_goodbye(*live_.control, nullptr);
    }
    live_.control->finish();
    streams_.reset();
    close_link(*live_.link);
  }

  // `reached`, when given, tells whether a host answered with its hello.
  boost::asio::awaitable<std::expected<void, std::string>> come_back(std::string token, bool* reached = nullptr) {
    auto link = co_await connect();
    if (!link) co_return std::unexpected(link.error());
    const auto hello_before = report_.hello;
    report_.hello.reset();
    auto coming = establish(*link, clock_, o_, o_.auth, std::move(token), report_);
    auto back = co_await std::move(coming);
    if (reached != nullptr) *reached = report_.hello.has_value();
    if (hello_before) report_.hello = hello_before;  // the report keeps the first host's
    if (!back) co_return std::unexpected(back.error());
    live_ = std::move(*back);
    streams_ = std::make_unique<HostStreams>(live_.link, strand_);
    layout_ = live_.ready.layout();
    audio_start_.reset();
    video_starts_.clear();
    set_aside_.clear();  // the old link's
    report_.ready = live_.ready;
    ++report_.resumed;
    result("resumed", "1");
    co_return std::expected<void, std::string>{};
  }

  const ViewerOptions& o_;
  ViewerReport& report_;
  kova_rt::Clock& clock_;
  boost::asio::any_io_executor strand_;
  Live live_;
  std::vector<Live> lost_;  // links left behind as if lost, open until the end
  std::shared_ptr<std::size_t> lost_late_;  // of the latest one
  std::unique_ptr<HostStreams> streams_;
  std::vector<std::shared_ptr<kova_net::Link>> opened_;
  std::optional<kova::v1::AudioStreamStart> audio_start_;
  std::map<std::uint32_t, kova::v1::VideoStreamStart> video_starts_;
  // About a minute of 60 fps video at a datagram a picture.
  static constexpr std::size_t kSetAsideLimit = 4096;
  std::deque<kova_net::LinkBytes> set_aside_;
  kova::v1::DisplayLayout layout_;
};

// The stay: the host's datagrams counted or decoded, its control messages
// followed, until the time is up or the host ends the session (then, when
// asked, the viewer comes back with its resume token).
// `actions_done`, when given, is the actions' that run beside the stay: it
// lasts until they are done too.
boost::asio::awaitable<std::string> stay(SessionImpl& session, const ViewerOptions& o, ViewerReport& report,
                                         kova_rt::Clock& clock, const bool* actions_done = nullptr) {
  auto ex = co_await boost::asio::this_coro::executor;
  const auto deadline = clock.now() + o.stay;
  std::shared_ptr<Media> media;
  if (o.video) {
    media = std::make_shared<Media>(session.link(), *o.video, o.send_input);
  }
  auto counted = std::make_shared<std::size_t>(0);
  kova_rt::JoinHandle<void> reader;
  kova_rt::JoinHandle<void> poller;
  std::string ended;
  for (bool start = true;;) {
    if (start) {
      start = false;
      if (media) {
        // What the actions before saw of the streams counts too.
        media->link = session.link();
        media->layout = session.layout();
        media->input_epoch = session.ready().input_epoch();
        for (const auto& [id, started] : session.video_streams()) media->receiver.on_stream_start(started);
        if (o.live_input) {
          media->live = o.live_input;
          media->live->on_layout(media->layout);
          media->live->on_epoch(media->input_epoch);
          for (const auto& [id, started] : session.video_streams()) media->live->on_stream_start(started);
        }
        reader = kova_rt::spawn(ex, media_reader(media, session.take_set_aside()), "viewer-media");
        poller = kova_rt::spawn(ex, media_poller(media, clock, o.ping_every), "viewer-media-poll");
      } else {
        reader = kova_rt::spawn(ex, count_datagrams(session.link(), counted, session.take_set_aside()),
                                "viewer-datagrams");
      }
    }
    const auto now = clock.now();
    if (now >= deadline && (!actions_done || *actions_done)) break;
    // A window's stay lasts until the window is done with it.
    if (o.live_input && o.live_input->finished()) break;
    if (o.stop_stay && o.stop_stay()) break;
    // Whatever may end the stay besides its time is looked at this often.
    const bool watched = o.live_input || actions_done || o.stop_stay;
    const kova_rt::Duration most = watched ? std::chrono::milliseconds(50) : std::chrono::seconds(1);
    const kova_rt::Duration left = now < deadline ? deadline - now : most;
    auto m = co_await session.next(std::min<kova_rt::Duration>(left, most));
    if (!m) {
      // The session ended under the viewer: the host's goodbye (printed
      // already) or the end of its control stream. Waiting on a stream that
      // has ended would only spin.
      (void)co_await reader.shutdown();
      if (poller) (void)co_await poller.shutdown();
      if (!o.resume_on_goodbye) {
        ended = m.error();
        break;
      }
      if (auto back = co_await session.resume_after_end(); !back) {
        ended = m.error() + "; not resumed: " + back.error();
        break;
      }
      start = true;
      continue;
    }
    if (*m && media) {
      if ((*m)->has_video_start()) media->receiver.on_stream_start((*m)->video_start());
      if ((*m)->has_layout()) media->layout = (*m)->layout();
      if (media->live) {
        if ((*m)->has_video_start()) media->live->on_stream_start((*m)->video_start());
        if ((*m)->has_layout()) media->live->on_layout((*m)->layout());
        if ((*m)->has_input_reset()) media->live->on_epoch((*m)->input_reset().epoch());
      }
    }
  }
  (void)co_await reader.shutdown();
  if (poller) (void)co_await poller.shutdown();
  if (media) {
    report.video = media->receiver.report();
    report.datagrams = report.video->datagrams;
    report.input_sent = media->input_sent;
    if (ended.empty()) ended = media->failure;
  } else {
    report.datagrams = *counted;
  }
  co_return ended;
}

}  // namespace

std::string describe(const kova::v1::AuthResult& result) {
  if (result.ok()) return "accepted";
  std::string s(kova_wire::enum_name(result.failure()));
  if (result.retry_after_s() != 0) s += fmt::format(", retry after {} s", result.retry_after_s());
  return s;
}

namespace {

boost::asio::awaitable<ViewerReport> run_session(std::shared_ptr<kova_net::Link> link, kova_rt::Clock& clock,
                                                 ViewerOptions o) {
  ViewerReport report;
  auto establishing = establish(link, clock, o, o.auth, o.resume_token, report);
  auto live = co_await std::move(establishing);
  if (!live) {
    report.failure = live.error();
    co_return report;
  }
  report.ready = live->ready;
  SessionImpl session(o, report, clock, std::move(*live), co_await boost::asio::this_coro::executor);
  auto fail = [&](std::string text) -> ViewerReport {
    report.failure = std::move(text);
    return report;
  };
  // What the host offered and how it let the viewer in, as it happens and
  // before any feature's results.
  if (report.hello) session.result("auth_methods", std::to_string(report.hello->auth_methods().size()));
  if (report.result) session.result("auth", describe(*report.result));
  session.result("session", "ready");
  session.result("resume_window_s", std::to_string(session.ready().resume_window_s()));
  session.result("displays", std::to_string(session.ready().layout().displays_size()));
  if (session.ready().has_join()) session.result("kova_session", session.ready().join().resumed() ? "resumed" : "started");
  if (o.show_displays) {
    ViewerMessage select;
    for (const auto& d : session.ready().layout().displays()) select.mutable_select_displays()->add_ids(d.id());
    if (auto s = co_await session.send(select); !s) co_return fail(s.error());
  }
  if (o.script) {
    auto scripted = o.script(session.link(), session.control());
    if (std::string failed = co_await std::move(scripted); !failed.empty()) {
      co_return fail(std::move(failed));
    }
  }
  if (o.stay_beside_actions) {
    // The stay and the actions share the strand; the stay follows the
    // control stream and the datagrams, the actions their own streams.
    bool actions_done = false;
    auto staying = kova_rt::spawn(co_await boost::asio::this_coro::executor,
                                  stay(session, o, report, clock, &actions_done), "viewer-stay");
    std::string failed;
    for (const auto& action : o.actions) {
      failed = co_await action(session);
      if (!failed.empty()) break;
    }
    actions_done = true;
    auto stayed = co_await staying.join();
    if (failed.empty() && !stayed) failed = "the viewer's stay failed";
    if (failed.empty()) failed = std::move(*stayed);
    if (!failed.empty()) {
      if (!report.goodbye && o.goodbye) (void)co_await session.say_goodbye(false);
      co_return fail(std::move(failed));
    }
  } else {
    for (const auto& action : o.actions) {
      if (std::string failed = co_await action(session); !failed.empty()) {
        // A session the host ended has nothing left to say goodbye to.
        if (!report.goodbye && o.goodbye) (void)co_await session.say_goodbye(false);
        co_return fail(std::move(failed));
      }
    }
  }
  if (o.stay > kova_rt::Duration{} && !o.stay_beside_actions) {
    if (std::string ended = co_await stay(session, o, report, clock); !ended.empty()) {
      if (!report.goodbye && o.goodbye) (void)co_await session.say_goodbye(false);
      co_return fail(std::move(ended));
    }
  }
  if (o.goodbye) {
    if (auto s = co_await session.say_goodbye(o.come_back); !s) co_return fail(s.error());
  }
  co_return report;
}

}  // namespace

boost::asio::awaitable<ViewerReport> run_viewer(std::shared_ptr<kova_net::Link> link, kova_rt::Clock& clock,
                                                     ViewerOptions o) {
  // Everything of the session runs on one strand, the link's: the actions,
  // the readers and pollers they start and the stay share state without
  // locks, and use the link where it lives. Further links (a resume, a join)
  // are made on it too.
  const kova_rt::Strand strand = link->strand();
  auto session = kova_rt::spawn(strand, run_session(std::move(link), clock, std::move(o)), "viewer-session");
  auto done = co_await session.join();
  if (!done) {
    ViewerReport failed;
    failed.failure = "the viewer's session task failed";
    co_return failed;
  }
  co_return std::move(*done);
}

ViewerAction resume_action(bool dropped) {
  return [dropped](ViewerSession& s) -> boost::asio::awaitable<std::string> {
    const auto window = s.ready().resume_window_s();
    const auto left = s.clock().now();
    if (auto back = co_await s.resume(dropped); !back) co_return "resume: " + back.error();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.clock().now() - left).count();
    s.result("resume_window_s", std::to_string(window));
    s.result("resume_ms", std::to_string(ms));
    co_return std::string();
  };
}

ViewerAction left_behind_action(kova_rt::Duration wait) {
  return [wait](ViewerSession& s) -> boost::asio::awaitable<std::string> {
    auto* session = dynamic_cast<SessionImpl*>(&s);
    Live* lost = session ? session->left_behind() : nullptr;
    if (!lost) co_return std::string("left behind: no resume left a link behind");
    Control& control = *lost->control;
    std::string goodbye = "none";
    for (const auto until = s.clock().now() + wait; goodbye == "none" && s.clock().now() < until;) {
      auto m = co_await control.poll(until - s.clock().now());
      if (!m || !*m) break;
      if ((*m)->has_goodbye()) goodbye = kova_wire::enum_name((*m)->goodbye().reason());
    }
    s.result("lost_goodbye", goodbye);
    ViewerMessage select;
    for (const auto& d : lost->ready.layout().displays()) select.mutable_select_displays()->add_ids(d.id());
    const bool sent = (co_await control.send(select)).has_value();
    s.result("lost_select", sent ? "sent" : "not sent");
    std::size_t answers = 0;
    std::map<std::string, std::size_t> kinds;
    for (const auto until = s.clock().now() + wait; s.clock().now() < until;) {
      auto m = co_await control.poll(until - s.clock().now());
      if (!m || !*m) break;
      ++answers;
      const HostMessage& msg = **m;
      ++kinds[msg.has_stats() ? "stats" : msg.has_layout() ? "layout" : msg.has_video_start() ? "video_start" : "other"];
    }
    std::string counted = std::to_string(answers);
    for (const auto& [kind, n] : kinds) counted += fmt::format(" {} {}", kind, n);
    s.result("lost_answers", counted);
    s.result("lost_stream", control.ended() ? "ended" : "open");
    s.result("lost_datagrams_after_goodbye", std::to_string(session->late_datagrams()));
    co_return std::string();
  };
}

ViewerAction join_action() {
  return [](ViewerSession& s) -> boost::asio::awaitable<std::string> {
    auto* session = dynamic_cast<SessionImpl*>(&s);
    if (!session) co_return std::string("join: not a session of this viewer");
    ViewerReport joined_report;
    auto joined = co_await session->connect_joined(joined_report);
    if (!joined) co_return "join: " + joined.error();
    s.result("join", "admitted");
    s.result("join_resumed", joined->ready.has_join() && joined->ready.join().resumed() ? "1" : "0");
    std::string failure;
    if (!joined->ready.has_join()) failure = "join: SessionReady of the joined connection names no kova session";
    if (failure.empty() && s.negotiated(kova::v1::Feature::FEATURE_CHAT)) {
      // A line from the joined connection reaches the first one.
      std::array<std::uint8_t, 8> nonce{};
      (void)kova_trust::system_random_source().fill(nonce);
      std::string text = "kova join check ";
      for (const auto b : nonce) text += fmt::format("{:02x}", b);
      ViewerMessage chat;
      chat.mutable_chat()->set_text(text);
      chat.mutable_chat()->set_from_viewer(true);
      chat.mutable_chat()->set_sent_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
      if (auto sent = co_await joined->control->send(chat); !sent) {
        failure = "join: " + sent.error();
      } else {
        const auto deadline = s.clock().now() + std::chrono::seconds(10);
        bool relayed = false;
        while (!relayed && s.clock().now() < deadline) {
          auto m = co_await s.next(deadline - s.clock().now());
          if (!m) {
            failure = "join: " + m.error();
            break;
          }
          relayed = *m && (*m)->has_chat() && (*m)->chat().text() == text;
        }
        if (relayed) {
          s.result("join_chat", "relayed");
        } else if (failure.empty()) {
          failure = "join: the joined connection's chat did not reach the first connection";
        }
      }
    }
    co_await session->leave_other(*joined);
    co_return failure;
  };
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
