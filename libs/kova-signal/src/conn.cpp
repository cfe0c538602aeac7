/*
 * Opens a connection to the signalling server, registers the host on it, and implements the locked
 * state that the client and the run loop share. An attempt goes through URL, TCP, TLS, WebSocket
 * and registration in strict order, because the final proof needs the TLS exporter value, the
 * digest of the Register message and the server's nonce. Each step returns its failure as a value,
 * and leaving early destroys the half-open connection. Deadlines are races between the work and a
 * timer, run on a strand. The transcript, name and feature helpers do no I/O.
 */
#include "kova_signal/conn.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "kova_net/tls/tls_client_config.hpp"
#include "kova_rt/log.hpp"
#include "kova_signal/url.hpp"
#include "kova_trust/crypto/crypto.hpp"
#include "use_tuple.hpp"

namespace kova_signal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr kova_rt::log::Logger kConnLog{"kova_signal::conn"};
// Covers resolution and connect together. Under the default overall deadline of 20 s this leaves
// at least 10 s for TLS, WebSocket and registration.
constexpr auto kTcpDeadline = std::chrono::seconds(10);
using detail::use_tuple;

// One UTF-8 sequence's length from its lead byte (1 for stray bytes).
std::size_t seq_len(unsigned char lead) {
  // Each mask keeps the marker bits of the lead byte: 0xC3 & 0xE0 is 0xC0, so 0xC3 opens a
  // sequence of two bytes. A continuation byte such as 0x85 matches no marker and falls through to
  // the last line.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Expects one piece from characters(), so one to four bytes and never an empty view. The payload
// bits are joined from the lead byte down: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. A single byte
// stands for itself, and continuation bytes are masked but not checked.
std::uint32_t code_point(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])); };
  switch (s.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The code points with Unicode's White_Space property. The standard isspace would depend on the
// locale and takes only single bytes.
bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The pieces are views into `s`, so its storage must outlive them. Together they cover every byte
// exactly once, in order, even when the text is not valid UTF-8.
std::vector<std::string_view> characters(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    // Held to what is left, so that a sequence cut off at the end of the text does not reach past
    // it; `n` is at least 1, which keeps the loop moving.
    const std::size_t n = std::min(seq_len(static_cast<unsigned char>(s[i])), s.size() - i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Accepts IPv4 and IPv6 text; the error_code overload is used so that a bad name gives false
// instead of an exception.
bool valid_ip(std::string_view name) {
  error_code ec;
  asio::ip::make_address(std::string(name), ec);
  return !ec;
}

// Most significant byte first: 32 becomes 00 00 00 20. The value must fit in 32 bits, as higher
// bits are not written.
void put_u32(std::vector<std::uint8_t>& out, std::size_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// One registration attempt in progress. It owns the WebSocket until signal_connect moves it into
// the result, so any earlier return closes the connection by destroying this object. `shared` is
// only referenced and must outlive the attempt.
struct Registration {
  SignalShared& shared;
  std::unique_ptr<SignalWebSocket> ws;
  beast::flat_buffer buffer;

  // Reads the next signalling message; pings and pongs never surface.
  asio::awaitable<std::expected<pb::SignalToClient, SignalClientError>> read() {
    // async_read appends to the buffer, so without this the previous message would stand in front
    // of the new one.
    buffer.clear();
    auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
    (void)n;
    // A text message ends the attempt just like a read error; a message above the size limit set
    // in signal_connect also arrives here, as a read error.
    if (ec || !ws->got_binary()) co_return std::unexpected(SignalClientError::channel_closed());
    const auto data = buffer.cdata();
    auto decoded =
        decode_signal_to_client(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()));
    if (!decoded) co_return std::unexpected(SignalClientError::local(LocalFailure::MalformedFrame));
    co_return std::move(*decoded);
  }

  asio::awaitable<std::expected<void, SignalClientError>> send(const pb::ClientToSignal& envelope) {
    // A local of the coroutine, because asio::buffer does not own the bytes and they must stay in
    // place until the write completes.
    const auto frame = encode_client_frame(envelope);
    auto [ec, n] = co_await ws->async_write(asio::buffer(frame), use_tuple);
    (void)n;
    if (ec) co_return std::unexpected(SignalClientError::channel_closed());
    co_return std::expected<void, SignalClientError>{};
  }

  // Reads until the reply with `id`; others go to the events broadcast.
  asio::awaitable<std::expected<pb::SignalToClient, SignalClientError>> reply(std::uint64_t id) {
    // No time limit of its own: a server that never answers is cut off only by the deadline of
    // connect_with_timeout.
    for (;;) {
      auto msg = co_await read();
      if (!msg) co_return msg;
      // The id is compared before anything else, so even an empty message or an error under
      // another id is passed on and does not fail the registration.
      if (msg->id() != id) {
        (void)shared.events.send(std::move(*msg));
        continue;
      }
      if (msg->msg_case() == pb::SignalToClient::MsgCase::kNotSet) {
        co_return std::unexpected(SignalClientError::local(LocalFailure::EmptyReply));
      }
      // The server's own code, detail and retry delay are kept, unlike local failures, which carry
      // kLocalCode.
      if (msg->has_error()) {
        const auto& e = msg->error();
        co_return std::unexpected(SignalClientError::server(e.code(), e.detail(), e.retry_after_s()));
      }
      co_return msg;
    }
  }
};

asio::awaitable<std::expected<tcp::socket, SignalClientError>> open_tcp(const SignalUrl& url) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(url.connect_host, std::to_string(url.port), use_tuple);
  if (rec) co_return std::unexpected(SignalClientError::local(rec.message()));
  if (results.empty()) co_return std::unexpected(SignalClientError::local(LocalFailure::NoAddress));
  tcp::socket socket(ex);
  // Tries the resolved addresses one after the other until one connects, so an error here means
  // that none did.
  auto [cec, endpoint] = co_await asio::async_connect(socket, results, use_tuple);
  (void)endpoint;
  if (cec) co_return std::unexpected(SignalClientError::local(cec.message()));
  error_code ignored;
  // Sends small frames without waiting to gather more data. A failure costs only latency, so it
  // does not end the attempt.
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::move(socket);
}

// The two sides of `||` are spawned on the current executor and may finish
// on any of its threads; on a runtime of several threads the race between
// them is run on a strand of its own.
//
// A cancellation of the caller reaches the race through a signal of its own,
// emitted on the strand by a job that holds it: the library's own forwarding
// posts a pointer into the finished spawn's state, which a cancellation from
// another thread, racing the race's end, reads after it was freed.
template <class Race>
auto on_strand(Race race) -> decltype(race()) {
  // Runs `race` to its end on a fresh strand and hands back its result; the caller stays suspended
  // meanwhile, which is why the spawned lambda may refer to this frame's locals.
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    // The handler holds the signal and the strand by value, so a cancellation that arrives late
    // still finds both alive. Dispatching to the strand keeps emit from running at the same time
    // as the race, as a cancellation_signal is not thread-safe.
    caller.assign([cancel, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [cancel, type] { cancel->emit(type); });
    });
  }
  // Optional because the result type need not be default-constructible. If the race throws, the
  // co_await below rethrows, so the dereference at the end is reached only with a value in place.
  std::optional<typename decltype(race())::value_type> result;
  co_await asio::co_spawn(
      strand, [&]() -> asio::awaitable<void> { result.emplace(co_await race()); },
      asio::bind_cancellation_slot(cancel->slot(), asio::use_awaitable));
  // Removes the handler once the race is over, so that the caller's later cancellations no longer
  // go to it.
  if (caller.is_connected()) caller.clear();
  co_return std::move(*result);
}

asio::awaitable<std::expected<tcp::socket, SignalClientError>> open_tcp_with_deadline(const SignalUrl& url) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, kTcpDeadline);
  // The `||` operator waits for the first side that finishes without an exception. open_tcp
  // reports its failures as values, so a refused connection ends the race at once instead of
  // waiting for the timer. Index 0 is the socket result, index 1 the timer.
  auto opened = co_await on_strand([&]() { return open_tcp(url) || timer.async_wait(asio::use_awaitable); });
  if (opened.index() == 1) co_return std::unexpected(SignalClientError::timeout());
  co_return std::move(std::get<0>(opened));
}

}  // namespace

// This and the other getters return a copy made under the lock, so callers can keep the value
// across a suspension without holding a mutex.
std::optional<pb::Registered> SignalShared::last_registered() const {
  std::lock_guard lock(registered_mutex_);
  return last_registered_;
}
void SignalShared::set_last_registered(pb::Registered registered) {
  std::lock_guard lock(registered_mutex_);
  last_registered_ = std::move(registered);
}
std::shared_ptr<SignalShared> SignalShared::create(std::string url, SignalClientConfig config,
                                                  std::shared_ptr<const kova_trust::Signer> identity) {
  // Must come before the next line, which moves `config` away. Only the sending end is kept;
  // receivers are made later by subscribing.
  auto events = kova_rt::broadcast::channel<pb::SignalToClient>(config.event_capacity).first;
  return std::make_shared<SignalShared>(std::move(url), std::move(config), std::move(identity), std::move(events));
}
std::optional<pb::ServerInfo> SignalShared::server_info() const {
  std::lock_guard lock(server_info_mutex_);
  return server_info_;
}
void SignalShared::set_server_info(pb::ServerInfo info) {
  std::lock_guard lock(server_info_mutex_);
  server_info_ = std::move(info);
}
std::vector<std::string> SignalShared::trusted_viewers() const {
  std::lock_guard lock(trusted_mutex_);
  return trusted_viewers_;
}
void SignalShared::set_trusted_viewers(std::vector<std::string> viewers) {
  std::lock_guard lock(trusted_mutex_);
  trusted_viewers_ = std::move(viewers);
}
// The copy is a sender in its own right: while a caller holds it, the queue stays open even after
// set_queue has replaced it here.
std::optional<kova_rt::mpsc::Sender<SignalFrame>> SignalShared::queue() const {
  std::lock_guard lock(queue_mutex_);
  return queue_;
}
void SignalShared::set_queue(std::optional<kova_rt::mpsc::Sender<SignalFrame>> sender) {
  std::optional<kova_rt::mpsc::Sender<SignalFrame>> old;
  {
    std::lock_guard lock(queue_mutex_);
    old = std::exchange(queue_, std::move(sender));
  }
  // `old` goes here, outside the lock: dropping the last sender closes its queue.
}
void SignalShared::add_pending(std::uint64_t id, ReplySlot slot) {
  // Declared outside the locked block so that a replaced slot is destroyed after the unlock;
  // dropping it notifies its waiter.
  std::optional<ReplySlot> replaced;
  {
    std::lock_guard lock(pending_mutex_);
    // try_emplace leaves its argument untouched when the key already exists, so `slot` can still
    // be moved into the entry below.
    auto [it, inserted] = pending_.try_emplace(id, std::move(slot));
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(slot);
    }
  }
}
// Finding and erasing happen under one lock, so of a response and a timeout that meet on the same
// id only one gets the slot; the other sees nullopt.
std::optional<SignalShared::ReplySlot> SignalShared::take_pending(std::uint64_t id) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  ReplySlot slot = std::move(it->second);
  pending_.erase(it);
  return slot;
}
void SignalShared::fail_pending() {
  std::map<std::uint64_t, ReplySlot> failed;
  {
    std::lock_guard lock(pending_mutex_);
    // Swapping keeps the locked part short and lets the replies go out without the lock. A request
    // entered after the swap lands in the now empty map and is not failed by this call.
    failed.swap(pending_);
  }
  for (auto& [id, slot] : failed) (void)slot.send(std::unexpected(SignalClientError::not_connected()));
}
std::vector<pb::Candidate> SignalShared::candidates() const {
  std::lock_guard lock(candidates_mutex_);
  return candidates_;
}
void SignalShared::set_candidates(std::vector<pb::Candidate> candidates) {
  std::lock_guard lock(candidates_mutex_);
  candidates_ = std::move(candidates);
}
std::string SignalShared::reg_extra() const {
  std::lock_guard lock(extra_mutex_);
  return reg_extra_;
}
void SignalShared::set_reg_extra(std::string text) {
  std::lock_guard lock(extra_mutex_);
  reg_extra_ = std::move(text);
}

std::vector<std::uint8_t> signal_transcript(std::string_view origin, std::span<const std::uint8_t> nonce,
                                            std::span<const std::uint8_t, 32> register_digest,
                                            std::span<const std::uint8_t, 32> exporter) {
  std::vector<std::uint8_t> out;
  // Four length prefixes of 4 bytes make 16, the two 32-byte fields make 64. With an origin of 20
  // bytes and a nonce of 32 the whole is 16 + 20 + 32 + 64 = 132 bytes.
  out.reserve(16 + origin.size() + nonce.size() + 64);
  // The prefixes keep the field boundaries unambiguous: without them "ab" then "c" would give the
  // same bytes as "a" then "bc". Field order and widths are part of what is signed, so changing
  // them invalidates the proof for a verifier that builds the old layout.
  put_u32(out, origin.size());
  out.insert(out.end(), origin.begin(), origin.end());
  put_u32(out, nonce.size());
  out.insert(out.end(), nonce.begin(), nonce.end());
  put_u32(out, 32);
  out.insert(out.end(), register_digest.begin(), register_digest.end());
  put_u32(out, 32);
  out.insert(out.end(), exporter.begin(), exporter.end());
  return out;
}

std::string sanitize_device_name(std::string_view name) {
  std::vector<std::string_view> kept;
  for (auto ch : characters(name)) {
    const auto c = code_point(ch);
    // Dropped, not replaced by a space: "a", tab, "b" becomes "ab".
    if (c < 32 || (c >= 127 && c <= 159)) continue;
    kept.push_back(ch);
  }
  // Counts bytes but takes whole characters. After 63 ASCII letters a two-byte character would
  // make 65, so the name stops at 63 bytes.
  std::size_t bytes = 0;
  std::size_t count = 0;
  while (count < kept.size() && bytes + kept[count].size() <= 64) bytes += kept[count++].size();
  kept.resize(count);
  // Trimming comes after the cut, so a space that the cut leaves at the end goes too. Leading
  // spaces have by then used up room: 10 spaces and 60 letters are cut to 64 bytes and end as 54
  // letters. A name of nothing but white space becomes empty.
  std::size_t first = 0;
  while (first < kept.size() && is_white_space(code_point(kept[first]))) ++first;
  std::size_t last = kept.size();
  while (last > first && is_white_space(code_point(kept[last - 1]))) --last;
  std::string out;
  for (std::size_t i = first; i < last; ++i) out += kept[i];
  return out;
}

// A grant may be lower than either side's version but never higher: with 3 configured and 2 at the
// server, 2 passes and 3 is refused. An empty grant is accepted, so a caller that needs a feature
// must look for it itself.
bool features_accepted(const std::vector<pb::SignalFeatureVersion>& granted,
                       const std::vector<pb::SignalFeatureVersion>& configured,
                       const std::vector<pb::SignalFeatureVersion>& server) {
  // Returns a pointer into the list, or null if the feature is absent; of repeated entries the
  // first one counts.
  const auto first_with = [](const std::vector<pb::SignalFeatureVersion>& list,
                             std::int32_t id) -> const pb::SignalFeatureVersion* {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& f) { return f.feature() == id; });
    return it == list.end() ? nullptr : &*it;
  };
  for (const auto& g : granted) {
    if (g.version() == 0) return false;
    // Each entry counts itself, so any number but 1 means that the feature was granted twice.
    if (std::count_if(granted.begin(), granted.end(), [&](const auto& f) { return f.feature() == g.feature(); }) != 1) {
      return false;
    }
    const auto* offered = first_with(configured, g.feature());
    if (offered == nullptr || offered->version() < g.version()) return false;
    const auto* supported = first_with(server, g.feature());
    if (supported == nullptr || supported->version() < g.version()) return false;
  }
  return true;
}

// Runs the steps strictly in turn and returns the first failure. `shared` is taken by reference
// and must outlive the coroutine.
asio::awaitable<ConnectResult> signal_connect(SignalShared& shared) {
  // 1. The URL.
  const auto url = parse_signal_url(shared.url);
  if (!url) co_return std::unexpected(SignalClientError::local(LocalFailure::BadUrl));
  // Taken from the configured URL and not from anything the server sends; it becomes the first
  // field of the signed transcript.
  const std::string origin = url->origin();

  // 2. TCP, resolution and connect under one deadline.
  auto socket_result = co_await open_tcp_with_deadline(*url);
  if (!socket_result) co_return std::unexpected(socket_result.error());

  // 3. TLS configuration.
  const std::string server_name =
      shared.config.server_name.empty() ? url->connect_host : shared.config.server_name;
  // A configured server name changes only the name TLS uses: TCP still goes to the URL's connect
  // host, and the Host header is built from the URL.
  if (!kova_rt::valid_dns_name(server_name) && !valid_ip(server_name)) {
    co_return std::unexpected(SignalClientError::local(LocalFailure::InvalidDnsName));
  }
  std::shared_ptr<const kova_net::tls::RootStore> roots;
  if (!shared.config.extra_roots.empty()) {
    auto store = std::make_shared<kova_net::tls::RootStore>();
    for (const auto& der : shared.config.extra_roots) store->add_der(der);
    roots = std::move(store);
  } else {
    roots = kova_net::tls::web_roots();
  }
  // Only HTTP/1.1 is listed because the WebSocket handshake further down is an HTTP/1.1 upgrade.
  auto tls_config = kova_net::tls::WebClientConfig::create(roots, {"http/1.1"});
  if (!tls_config) co_return std::unexpected(SignalClientError::local(std::string(tls_config.error().message())));
  auto session = (*tls_config)->new_session(server_name);
  if (!session) co_return std::unexpected(SignalClientError::local(std::string(session.error().message())));

  Registration reg{shared, std::make_unique<SignalWebSocket>(std::move(*socket_result), std::move(*session)), {}};

  // 4. The TLS handshake.
  {
    auto [ec] = co_await reg.ws->next_layer().async_handshake(use_tuple);
    if (ec) co_return std::unexpected(SignalClientError::local(ec.message()));
  }

  // 5. The exporter value of this connection.
  std::array<std::uint8_t, 32> exporter{};
  // Possible only after the TLS handshake, since the value derives from that session's secrets. It
  // is fetched afresh on every attempt and must not be kept for another connection.
  if (auto exported = reg.ws->next_layer().export_keying_material(exporter, kExporterLabel); !exported) {
    co_return std::unexpected(SignalClientError::local(std::string(exported.error().message())));
  }

  // 6. The WebSocket handshake.
  reg.ws->read_message_max(kMaxWsMessage);
  reg.ws->binary(true);
  // Keeps each message in a single WebSocket frame instead of letting Beast split it.
  reg.ws->auto_fragment(false);
  reg.ws->set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(boost::beast::http::field::user_agent); }));
  {
    // The port is left out only when it is the wss default: port 443 gives "host", port 8443 gives
    // "host:8443".
    const std::string host_header = url->port == 443 ? url->host : url->host + ":" + std::to_string(url->port);
    websocket::response_type answer;
    auto [ec] = co_await reg.ws->async_handshake(answer, host_header, url->target, use_tuple);
    if (ec) co_return std::unexpected(SignalClientError::local(ec.message()));
    // The request offers no subprotocol and no extension, so the server may
    // pick none (Beast checks neither, and would even take up an unoffered
    // compression); the attempt's failure closes the connection.
    if (answer.find(boost::beast::http::field::sec_websocket_protocol) != answer.end())
      co_return std::unexpected(SignalClientError::local(LocalFailure::UnofferedSubprotocol));
    if (answer.find(boost::beast::http::field::sec_websocket_extensions) != answer.end())
      co_return std::unexpected(SignalClientError::local(LocalFailure::UnofferedExtension));
  }

  // 7. ServerInfo first.
  auto first = co_await reg.read();
  if (!first) co_return std::unexpected(first.error());
  if (!first->has_server_info()) co_return std::unexpected(SignalClientError::local(LocalFailure::ExpectedServerInfo));
  pb::ServerInfo server_info = first->server_info();

  // 8-10. Register, hashed exactly as sent.
  pb::Register reg_msg;
  {
    // The certificate from the last registration takes precedence over the configured one, so a
    // reconnect presents what the server last returned.
    const auto last = shared.last_registered();
    reg_msg.set_device_cert(last ? last->device_cert() : shared.config.device_cert);
  }
  reg_msg.set_reg_text(shared.config.reg_text);
  reg_msg.set_version(shared.config.version);
  reg_msg.set_reg_kind(shared.config.reg_kind);
  reg_msg.set_reg_flag(shared.config.reg_flag);
  const auto& spki = shared.identity->spki();
  // The public half of the key that signs the proof below, so the two must come from the same
  // identity.
  reg_msg.set_device_key(std::string(spki.begin(), spki.end()));
  reg_msg.set_reg_bytes(shared.config.reg_bytes);
  // Fresh on every attempt, which makes the digest differ even when all other fields are the same.
  // It is not the server's nonce, which arrives with the Challenge.
  std::array<std::uint8_t, 32> nonce{};
  if (auto r = kova_trust::crypto::random_bytes(nonce); !r) {
    co_return std::unexpected(SignalClientError::local(LocalFailure::RandomFailed));
  }
  reg_msg.set_nonce(std::string(nonce.begin(), nonce.end()));
  reg_msg.set_features(shared.config.features);
  reg_msg.set_name(sanitize_device_name(shared.config.name));
  // A snapshot: candidates or extra text set after this point are not part of this registration.
  reg_msg.set_candidates(shared.candidates());
  reg_msg.set_reg_extra(shared.reg_extra());
  // Encoded before `reg_msg` is moved into the envelope. A field changed after this line would be
  // sent but not hashed, and the proof would no longer match the message.
  const std::string reg_bytes = encode_register(reg_msg);
  const auto digest = kova_trust::crypto::sha256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(reg_bytes.data()), reg_bytes.size()));

  pb::ClientToSignal envelope;
  // Ids 1 and 2 are fixed for the registration and do not come from next_request_id. They cannot
  // be confused with client requests, because replies are consumed here and never looked up among
  // the pending slots.
  envelope.set_id(1);
  envelope.set_register_(std::move(reg_msg));
  if (auto sent = co_await reg.send(envelope); !sent) co_return std::unexpected(sent.error());

  // 11. The Challenge.
  auto challenge = co_await reg.reply(1);
  if (!challenge) co_return std::unexpected(challenge.error());
  if (!challenge->has_challenge()) co_return std::unexpected(SignalClientError::local(LocalFailure::ExpectedChallenge));

  // 12-13. The proof over the transcript, then Registered.
  const std::string& nonce_text = challenge->challenge().nonce();
  const auto transcript = signal_transcript(
      origin,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(nonce_text.data()), nonce_text.size()),
      digest, exporter);
  const std::string_view ctx = kProveContext;
  // The context string is passed apart from the transcript, so that a signature made here does not
  // count for another purpose of the same key.
  auto signature = shared.identity->sign(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(ctx.data()), ctx.size()), transcript);
  if (!signature) co_return std::unexpected(SignalClientError::local(std::string(signature.error().message())));
  pb::ClientToSignal prove;
  prove.set_id(2);
  prove.mutable_prove()->set_signature(std::string(signature->begin(), signature->end()));
  if (auto sent = co_await reg.send(prove); !sent) co_return std::unexpected(sent.error());
  auto registered = co_await reg.reply(2);
  if (!registered) co_return std::unexpected(registered.error());
  if (!registered->has_registered()) co_return std::unexpected(SignalClientError::local(LocalFailure::ExpectedRegistered));

  // 14. The features the server granted.
  if (!features_accepted(registered->registered().features(), shared.config.features, server_info.features())) {
    // Checked last, as it needs the list from ServerInfo as well as the grant. Refusing here drops
    // a connection on which the server already considers the host registered.
    co_return std::unexpected(SignalClientError::unsupported());
  }
  kConnLog.info("registered with the signal server");
  // Hands the open WebSocket to the caller. Nothing is stored in `shared` here; signal_install
  // does that.
  co_return SignalConnection{std::move(reg.ws), std::move(server_info), registered->registered()};
}

// The timer spans the whole attempt, including the TCP step with its own limit: if TCP takes 4 s,
// 16 s of the default remain for the rest.
asio::awaitable<ConnectResult> connect_with_timeout(SignalShared& shared, std::chrono::steady_clock::duration deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  // The loser is cancelled, which closes whatever the attempt had opened.
  auto result = co_await on_strand([&]() { return signal_connect(shared) || timer.async_wait(asio::use_awaitable); });
  // Index 1 means that the timer won. A failed attempt returns its error as a value at index 0, so
  // it ends the race at once and keeps its own reason.
  if (result.index() == 1) co_return std::unexpected(SignalClientError::timeout());
  co_return std::move(std::get<0>(result));
}

}  // namespace kova_signal
