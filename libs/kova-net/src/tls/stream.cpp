/*
 * Drives a GnuTLS session over an Asio TCP socket, and builds verifying client sessions for web
 * servers. The library works on memory alone: pull takes received bytes from in, push appends
 * sealed records to out, and fill and pump carry both to and from the socket. An operation calls
 * the library, flushes what that produced, reads more if the library asks for it, and posts its
 * handler. Pending callbacks keep the shared State alive, and their steps must not run at the same
 * time. Application data can flow once the handshake has completed.
 */
#include "kova_net/tls/stream.hpp"

#include <cerrno>
#include <cstring>
#include <functional>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <boost/asio/append.hpp>
#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "kova_rt/log.hpp"

namespace kova_net::tls {
namespace {

using boost::system::error_code;
namespace asio = boost::asio;

constexpr kova_rt::log::Logger kTlsStreamLog{"kova_net::tls::stream"};

// Carries the library's return codes unchanged, so a caller can compare an error's value with the
// GNUTLS_E_ constants and gets the library's own text for it.
class GnutlsCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "gnutls"; }
  std::string message(int code) const override { return gnutls_strerror(code); }
};

// Gives text to the conditions that the handshake and read steps report under the stream's own
// codes.
class StreamCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "kova tls stream"; }
  std::string message(int code) const override {
    switch (static_cast<StreamErrc>(code)) {
      case StreamErrc::HandshakeEof:
        return "tls handshake eof";
      case StreamErrc::NoExtendedMasterSecret:
        return "TLS 1.2 without extended master secret";
      case StreamErrc::Truncated:
        return "TLS stream truncated";
    }
    // Reached for a number that is no StreamErrc, since an error_code can carry any int.
    return "TLS stream error";
  }
};

error_code gnutls_error(int rc) { return error_code(rc, gnutls_category()); }

// Decides whether server name indication is left out. inet_pton needs a terminated string, hence
// the copy, and 16 bytes hold either family: 4 for IPv4, 16 for IPv6.
bool is_ip_literal(std::string_view name) {
  const std::string text(name);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

// Categories without an id compare by address, so codes must all refer to this one static object;
// with a second instance, equal numbers would compare unequal.
const boost::system::error_category& gnutls_category() {
  static const GnutlsCategory category;
  return category;
}

const boost::system::error_category& stream_category() {
  static const StreamCategory category;
  return category;
}

error_code make_error_code(StreamErrc e) { return error_code(static_cast<int>(e), stream_category()); }

// --- WebClientConfig ---------------------------------------------------------

struct WebClientConfig::Core {
  std::shared_ptr<const RootStore> roots;
  std::vector<std::string> alpn;
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  // Either handle may still be null when create gives up halfway, so only what was made is
  // released.
  ~Core() {
    if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
    if (priority != nullptr) gnutls_priority_deinit(priority);
  }
};

WebClientConfig::WebClientConfig(std::unique_ptr<Core> core) : core_(std::move(core)) {}
// Defaulted here because destroying the unique_ptr needs Core to be a complete type.
WebClientConfig::~WebClientConfig() = default;

// Prepares once what the sessions share: priorities, credentials and anchors. On an early return,
// Core's destructor frees whatever exists by then. An empty root store is refused at the start, as
// no chain could end at an anchor.
std::expected<std::shared_ptr<const WebClientConfig>, TlsError> WebClientConfig::create(
    std::shared_ptr<const RootStore> roots, std::vector<std::string> alpn) {
  if (!roots || roots->empty()) return std::unexpected(TlsError(TlsError::Kind::NoRootAnchors));
  auto core = std::make_unique<Core>();
  core->roots = std::move(roots);
  core->alpn = std::move(alpn);
  // Web servers pick from the library's default suites; only the versions
  // are narrowed.
  if (int rc = gnutls_priority_init2(&core->priority, "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2", nullptr, 0);
      rc < 0) {
    // Keeps the destructor from releasing a priority object that was never completed; the
    // credentials below are treated the same way.
    core->priority = nullptr;
    return std::unexpected(TlsError(TlsError::Kind::Library, rc));
  }
  if (int rc = gnutls_certificate_allocate_credentials(&core->credentials); rc < 0) {
    core->credentials = nullptr;
    return std::unexpected(TlsError(TlsError::Kind::Library, rc));
  }
  for (const auto& der : core->roots->certificates()) {
    // gnutls_datum_t has a non-const data pointer; the import only reads through it.
    const gnutls_datum_t anchor{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    // Success returns the number of certificates taken, so the test is for a negative value and
    // not for non-zero.
    if (int rc = gnutls_certificate_set_x509_trust_mem(core->credentials, &anchor, GNUTLS_X509_FMT_DER); rc < 0) {
      return std::unexpected(TlsError(TlsError::Kind::Library, rc));
    }
  }
  // new_session calls shared_from_this, which requires the object to be owned by a shared_ptr.
  return std::shared_ptr<const WebClientConfig>(new WebClientConfig(std::move(core)));
}

std::expected<TlsSession, TlsError> WebClientConfig::new_session(std::string_view server_name) const {
  if (server_name.empty()) return std::unexpected(TlsError(TlsError::Kind::NoServerName));
  gnutls_session_t session = nullptr;
  if (int rc = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL); rc < 0) {
    return std::unexpected(TlsError(TlsError::Kind::Library, rc));
  }
  // Owns the raw session from here on, so the early returns below free it. It also holds this
  // configuration, because GnuTLS keeps a pointer to the credentials and does not copy them.
  TlsSession result(session, shared_from_this());
  // Held on the heap so that its address survives moves of the TlsSession: GnuTLS stores the
  // pointer given to gnutls_session_set_verify_cert and reads it during the handshake.
  result.server_name_ = std::make_unique<const std::string>(server_name);
  const std::string& name = *result.server_name_;
  if (int rc = gnutls_priority_set(session, core_->priority); rc < 0) {
    return std::unexpected(TlsError(TlsError::Kind::Library, rc));
  }
  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, core_->credentials); rc < 0) {
    return std::unexpected(TlsError(TlsError::Kind::Library, rc));
  }
  std::vector<gnutls_datum_t> protocols;
  for (const auto& p : core_->alpn) {
    protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  }
  if (!protocols.empty()) {
    // Flags of 0 leave the choice open: a server that selects no protocol still connects, and
    // alpn() then gives nullopt.
    if (int rc = gnutls_alpn_set_protocols(session, protocols.data(), static_cast<unsigned>(protocols.size()), 0);
        rc < 0) {
      return std::unexpected(TlsError(TlsError::Kind::Library, rc));
    }
  }
  // Server name indication carries DNS names only. For an IP literal the extension is left out,
  // while the check below still compares the literal with the certificate.
  if (!is_ip_literal(name)) {
    if (int rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, name.data(), name.size()); rc < 0) {
      return std::unexpected(TlsError(TlsError::Kind::Library, rc));
    }
  }
  // Chain to an anchor, validity, signatures, and the name (DNS or IP).
  gnutls_session_set_verify_cert(session, name.c_str(), 0);
  return result;
}

// --- TlsStream ---------------------------------------------------------------

struct TlsStream::State {
  State(asio::ip::tcp::socket s, TlsSession sess) : socket(std::move(s)), session(std::move(sess)) {}

  asio::ip::tcp::socket socket;
  TlsSession session;
  // Received bytes not yet taken by the library.
  std::vector<std::uint8_t> in;
  // Start of the unread part of in. It never exceeds in.size(), and both go back to zero when pull
  // has taken everything.
  std::size_t in_pos = 0;
  // Set by fill at end of stream or on a reset; pull reports it only after the remaining bytes are
  // taken.
  bool eof = false;
  // Records produced by the library, not yet handed to the socket.
  std::vector<std::uint8_t> out;
  // Bytes being written by the socket now, and who waits for that write
  // (and the next ones) to end.
  std::vector<std::uint8_t> flushing;
  // Stays true across all rounds of a pump. It prevents a second async_write, whose bytes could
  // mix with those of the first.
  bool writing = false;
  std::vector<std::move_only_function<void(boost::system::error_code)>> flush_waiters;
  // While corked: plaintext written, not sealed yet.
  bool corked = false;
  std::vector<std::uint8_t> plain;
  // Target of the socket reads. The handshake and the read steps share it, so only one fill may be
  // pending at a time.
  std::array<std::uint8_t, 16384> scratch{};
  // Set only after the extended master secret check has passed as well; key export depends on it.
  bool handshake_done = false;

  // Takes each record whole and never answers "again", so when gnutls_record_send returns a count,
  // the sealed record is already complete in out.
  static ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t size) {
    auto* st = static_cast<State*>(p);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    st->out.insert(st->out.end(), bytes, bytes + size);
    return static_cast<ssize_t>(size);
  }
  // Answers from memory: bytes if there are any, 0 at end of stream, otherwise -1 with EAGAIN.
  // With 7 bytes unread, a request for 5 returns 5 and advances in_pos by 5; the next returns 2
  // and empties the buffer.
  static ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t size) {
    auto* st = static_cast<State*>(p);
    const std::size_t avail = st->in.size() - st->in_pos;
    if (avail == 0) {
      if (st->eof) return 0;
      // Stored in the session so that the library reads the -1 as "no data yet", whatever errno
      // happens to hold.
      gnutls_transport_set_errno(st->session.native(), EAGAIN);
      return -1;
    }
    const std::size_t n = std::min(avail, size);
    std::memcpy(data, st->in.data() + st->in_pos, n);
    st->in_pos += n;
    // Resetting only when everything is consumed avoids shifting the remaining bytes on each pull.
    if (st->in_pos == st->in.size()) {
      st->in.clear();
      st->in_pos = 0;
    }
    return static_cast<ssize_t>(n);
  }
};

namespace {

// Binds the results to the handler and posts it. It runs on its own associated executor, or on the
// socket's if it has none.
template <class Handler, class... Args>
void complete(asio::ip::tcp::socket& socket, Handler handler, Args... args) {
  // Never inline: the caller may still be inside its initiating function.
  asio::post(socket.get_executor(), asio::append(std::move(handler), args...));
}

// Where the steps of one operation run: the executor of its handler (the
// caller's strand). A reader and a writer may use the stream at once; their
// steps touch the shared session and buffers, and the cancellation slot
// belongs to the caller, so none of them may run on an arbitrary thread.
struct StepContext {
  asio::any_completion_executor ex;
  asio::cancellation_slot slot;
};

template <class Handler>
StepContext step_context(const std::shared_ptr<TlsStream::State>& st, const Handler& handler);

// Writes `out` until it stays empty, then completes every flush waiting.
// One socket write at a time: records sealed meanwhile (a second writer
// such as the WebSocket's automatic pong) go out in the next round.
void pump(std::shared_ptr<TlsStream::State> st, StepContext cx) {
  // The socket needs a buffer that stays put during the write. push may reallocate out at any
  // time, so the bytes move to flushing and new records gather in the emptied vector.
  st->flushing.swap(st->out);
  st->out.clear();
  // The lambda moves st away, and the order in which arguments are evaluated is unspecified, so
  // the pointer is taken before the call.
  auto* raw = st.get();
  auto ex = cx.ex;
  auto slot = cx.slot;
  asio::async_write(raw->socket, asio::buffer(raw->flushing),
                    asio::bind_executor(ex, asio::bind_cancellation_slot(slot, [st = std::move(st), cx](
                                                                                   error_code ec, std::size_t) mutable {
                      st->flushing.clear();
                      // If one writer's 100 bytes are on their way and a second adds 40, another
                      // round sends the 40 with writing still set, and the waiters of both are
                      // called after it. On an error no further round starts.
                      if (!ec && !st->out.empty()) {
                        pump(std::move(st), cx);
                        return;
                      }
                      // The flag is cleared and the list moved out before the calls, because a
                      // waiter may begin a new flush. That flush must find no write under way, and
                      // must not append to the list being walked.
                      st->writing = false;
                      auto waiters = std::move(st->flush_waiters);
                      st->flush_waiters.clear();
                      for (auto& w : waiters) w(ec);
                    })));
}

// Writes everything collected in `out`, then calls `next(ec)`.
template <class Next>
void flush(std::shared_ptr<TlsStream::State> st, StepContext cx, Next next) {
  // With nothing queued and no write under way, next runs inline. The user's handler is still not
  // called inline, because the callers pass it through complete.
  if (st->out.empty() && !st->writing) {
    next(error_code{});
    return;
  }
  st->flush_waiters.emplace_back(std::move(next));
  // The pump already running picks up the new bytes and calls this waiter after its last round.
  if (st->writing) return;
  st->writing = true;
  pump(std::move(st), cx);
}

// Reads more bytes from the socket for the library, then calls `next(ec)`.
// End of stream is recorded and is not an error here: the library sees it.
template <class Next>
void fill(std::shared_ptr<TlsStream::State> st, StepContext cx, Next next) {
  auto* raw = st.get();
  raw->socket.async_read_some(
      asio::buffer(raw->scratch),
      asio::bind_executor(cx.ex, asio::bind_cancellation_slot(cx.slot, [st = std::move(st), next = std::move(next)](
                                                                             error_code ec, std::size_t n) mutable {
        // A reset counts as end of stream too. pull then returns 0, and the library judges whether
        // the close came too early, which ends as HandshakeEof or Truncated.
        if (ec == asio::error::eof || ec == asio::error::connection_reset) {
          st->eof = true;
          next(error_code{});
          return;
        }
        if (ec) {
          next(ec);
          return;
        }
        st->in.insert(st->in.end(), st->scratch.begin(), st->scratch.begin() + static_cast<std::ptrdiff_t>(n));
        next(error_code{});
      })));
}

// Must be called before the handler is moved from, since the executor and the slot are both read
// from it.
template <class Handler>
StepContext step_context(const std::shared_ptr<TlsStream::State>& st, const Handler& handler) {
  return StepContext{asio::get_associated_executor(handler, st->socket.get_executor()),
                     asio::get_associated_cancellation_slot(handler)};
}

// Runs until the library needs bytes that have not arrived, then flushes, fills and enters itself
// again with the same handler. The handler completes once: with success, the master secret
// refusal, a socket error or a fatal library error.
void handshake_step(std::shared_ptr<TlsStream::State> st, TlsStream::DoneHandler handler) {
  for (;;) {
    const int rc = gnutls_handshake(st->session.native());
    if (rc == 0) {
      const bool tls12 = gnutls_protocol_get_version(st->session.native()) == GNUTLS_TLS1_2;
      error_code result;
      // Without this extension a TLS 1.2 master secret is not bound to the handshake transcript,
      // so exported keys would not identify one session. TLS 1.3 binds its secrets to the
      // transcript by design.
      if (tls12 && gnutls_session_ext_master_secret_status(st->session.native()) == 0) {
        // The alert only lands in out; the flush below puts it on the wire before the handler
        // learns of the refusal.
        gnutls_alert_send(st->session.native(), GNUTLS_AL_FATAL, GNUTLS_A_HANDSHAKE_FAILURE);
        result = make_error_code(StreamErrc::NoExtendedMasterSecret);
      } else {
        st->handshake_done = true;
      }
      const auto cx = step_context(st, handler);
      flush(st, cx, [st, result, h = std::move(handler)](error_code ec) mutable {
        // A refusal takes precedence over the flush result, so a failed write of the alert cannot
        // hide the reason.
        complete(st->socket, std::move(h), result ? result : ec);
      });
      return;
    }
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      // Waiting on the socket is right only when in is drained; otherwise the next call can go on
      // with bytes already here.
      if (rc == GNUTLS_E_INTERRUPTED || st->in.size() > st->in_pos) continue;
      const auto cx = step_context(st, handler);
      // Our flight has to leave before we wait for the answer. Reading first would leave both
      // sides waiting for each other.
      flush(st, cx, [st, cx, h = std::move(handler)](error_code ec) mutable {
        if (ec) {
          complete(st->socket, std::move(h), ec);
          return;
        }
        fill(st, cx, [st, h = std::move(h)](error_code ec2) mutable {
          if (ec2) {
            complete(st->socket, std::move(h), ec2);
            return;
          }
          // Entered from an asynchronous completion, so the stack does not grow with the number of
          // round trips.
          handshake_step(std::move(st), std::move(h));
        });
      });
      return;
    }
    // Non-fatal codes, such as a warning alert, leave the handshake resumable by calling again.
    if (gnutls_error_is_fatal(rc) == 0) continue;
    error_code result = gnutls_error(rc);
    // Once the peer has closed, these three codes all mean that the rest of the handshake never
    // came. They become one error, and no alert is sent.
    if (st->eof && (rc == GNUTLS_E_PREMATURE_TERMINATION || rc == GNUTLS_E_UNEXPECTED_PACKET_LENGTH ||
                    rc == GNUTLS_E_PULL_ERROR)) {
      result = make_error_code(StreamErrc::HandshakeEof);
    } else if (rc != GNUTLS_E_FATAL_ALERT_RECEIVED) {
      // Tells the peer why, with the alert that matches rc. A fatal alert received from the peer
      // is not answered with another.
      gnutls_alert_send_appropriate(st->session.native(), rc);
    }
    kTlsStreamLog.debug("TLS handshake failed", kova_rt::log::kv("error", result.message()));
    const auto cx = step_context(st, handler);
    // The flush result is dropped, as the handshake error is what the caller has to see.
    flush(st, cx, [st, result, h = std::move(handler)](error_code) mutable {
      complete(st->socket, std::move(h), result);
    });
    return;
  }
}

// Completes as soon as the library yields plaintext, so fewer bytes than dst can hold are normal.
// The memory behind dst must stay valid until the handler runs, because the step may resume after
// a socket read.
void read_step(std::shared_ptr<TlsStream::State> st, asio::mutable_buffer dst, TlsStream::ReadHandler handler) {
  for (;;) {
    const std::size_t buffered = st->in.size() - st->in_pos;
    const ssize_t rc = gnutls_record_recv(st->session.native(), dst.data(), dst.size());
    // After a post-handshake message (a TLS 1.3 session ticket) the library
    // answers "again" with further records still unread in our buffer;
    // waiting on the socket then would wait for bytes that already came.
    const std::size_t left = st->in.size() - st->in_pos;
    // Say 300 bytes are unread and the call consumes a 250-byte ticket record: left is 50, below
    // 300, so the library is asked again.
    if (rc == GNUTLS_E_AGAIN && left > 0 && left < buffered) continue;
    if (rc > 0) {
      complete(st->socket, std::move(handler), error_code{}, static_cast<std::size_t>(rc));
      return;
    }
    // Zero means the peer sent its close alert, an orderly end. A connection closed without that
    // alert shows up as GNUTLS_E_PREMATURE_TERMINATION and is reported as Truncated below.
    if (rc == 0) {
      complete(st->socket, std::move(handler), error_code(asio::error::eof), std::size_t{0});
      return;
    }
    if (rc == GNUTLS_E_INTERRUPTED || rc == GNUTLS_E_REHANDSHAKE || rc == GNUTLS_E_WARNING_ALERT_RECEIVED) continue;
    if (rc == GNUTLS_E_AGAIN) {
      // The library also says "again" after a record that carried no data
      // (a session ticket, a key update): records it has not pulled yet are
      // read before waiting on the socket.
      if (st->in.size() > st->in_pos) continue;
      const auto cx = step_context(st, handler);
      fill(st, cx, [st, dst, h = std::move(handler)](error_code ec) mutable {
        if (ec) {
          complete(st->socket, std::move(h), ec, std::size_t{0});
          return;
        }
        read_step(std::move(st), dst, std::move(h));
      });
      return;
    }
    const error_code ec = rc == GNUTLS_E_PREMATURE_TERMINATION ? make_error_code(StreamErrc::Truncated)
                                                                : gnutls_error(static_cast<int>(rc));
    complete(st->socket, std::move(handler), ec, std::size_t{0});
    return;
  }
}

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, TlsSession session)
    : state_(std::make_shared<State>(std::move(socket), std::move(session))) {
  gnutls_session_t s = state_->session.native();
  // The library now holds this address, so State must not move. Moving a TlsStream moves just the
  // shared_ptr and leaves State where it is.
  gnutls_transport_set_ptr(s, state_.get());
  gnutls_transport_set_push_function(s, &State::push);
  gnutls_transport_set_pull_function(s, &State::pull);
}

TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;

// Closing the socket ends pending operations with an error. Their callbacks still hold State,
// which is destroyed after the last one. After a move state_ is null and there is nothing to
// close.
TlsStream::~TlsStream() {
  if (state_) {
    error_code ignored;
    state_->socket.close(ignored);
  }
}

TlsStream::executor_type TlsStream::get_executor() { return state_->socket.get_executor(); }
TlsStream::next_layer_type& TlsStream::next_layer() { return state_->socket; }
gnutls_session_t TlsStream::native_handle() const { return state_->session.native(); }

void TlsStream::start_handshake(DoneHandler handler) { handshake_step(state_, std::move(handler)); }

void TlsStream::start_read(asio::mutable_buffer dst, ReadHandler handler) {
  if (dst.size() == 0) {
    // An empty read succeeds with 0 bytes without touching the session, so it cannot be taken for
    // end of stream.
    complete(state_->socket, std::move(handler), error_code{}, std::size_t{0});
    return;
  }
  read_step(state_, dst, std::move(handler));
}

// Seals at most one record, so the count reported may be smaller than the data: with a 16384-byte
// record limit, 20000 bytes are accepted as 16384. The plaintext is not needed after the call, as
// out holds the sealed copy.
void TlsStream::start_write(std::vector<std::uint8_t> data, ReadHandler handler) {
  if (state_->corked) {
    // Success here means only that the bytes were gathered. A failure to seal them is reported by
    // start_uncork.
    state_->plain.insert(state_->plain.end(), data.begin(), data.end());
    complete(state_->socket, std::move(handler), error_code{}, data.size());
    return;
  }
  // Empty data makes no record, yet the handler still waits for output that is already queued.
  const ssize_t rc = data.empty() ? 0 : gnutls_record_send(state_->session.native(), data.data(), data.size());
  if (rc < 0) {
    complete(state_->socket, std::move(handler), gnutls_error(static_cast<int>(rc)), std::size_t{0});
    return;
  }
  const auto cx = step_context(state_, handler);
  flush(state_, cx, [st = state_, n = static_cast<std::size_t>(rc), h = std::move(handler)](error_code ec) mutable {
    complete(st->socket, std::move(h), ec, ec ? std::size_t{0} : n);
  });
}

// Affects start_write alone; write_now seals at once even while corked, so its bytes go ahead of
// the gathered ones.
void TlsStream::cork() { state_->corked = true; }

void TlsStream::start_uncork(DoneHandler handler) {
  State& st = *state_;
  st.corked = false;
  error_code result;
  // Cuts the gathered text into records of up to kMaxRecord, regardless of how it was written:
  // three writes of 100 bytes become one 300-byte record if the limit allows. off advances by what
  // the library accepted.
  for (std::size_t off = 0; off < st.plain.size();) {
    const std::size_t n = std::min(st.plain.size() - off, kMaxRecord);
    const ssize_t rc = gnutls_record_send(st.session.native(), st.plain.data() + off, n);
    if (rc < 0) {
      result = gnutls_error(static_cast<int>(rc));
      break;
    }
    off += static_cast<std::size_t>(rc);
  }
  // Cleared after a failure too, so the unsealed rest is dropped. Records sealed before the
  // failure are still flushed, and the handler then gets the sealing error.
  st.plain.clear();
  const auto cx = step_context(state_, handler);
  flush(state_, cx, [st = state_, result, h = std::move(handler)](error_code ec) mutable {
    complete(st->socket, std::move(h), result ? result : ec);
  });
}

// Seals and sends without waiting. True means out is empty; false means bytes remain there, to go
// out with the running write or with a later start_flush.
std::expected<bool, error_code> TlsStream::write_now(std::span<const std::uint8_t> plain) {
  State& st = *state_;
  for (std::size_t off = 0; off < plain.size();) {
    const std::size_t n = std::min(plain.size() - off, kMaxRecord);
    const ssize_t rc = gnutls_record_send(st.session.native(), plain.data() + off, n);
    if (rc < 0) return std::unexpected(gnutls_error(static_cast<int>(rc)));
    off += static_cast<std::size_t>(rc);
  }
  // A write on its way sends these records after its own.
  if (st.writing) return st.out.empty();
  std::size_t sent = 0;
  while (sent < st.out.size()) {
    // Goes past Asio straight to the descriptor, which is possible because no asynchronous write
    // is under way at this point. MSG_DONTWAIT keeps the call from blocking whatever mode the
    // socket is in, and MSG_NOSIGNAL turns SIGPIPE into an EPIPE error.
    const ssize_t n =
        ::send(st.socket.native_handle(), st.out.data() + sent, st.out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The kernel's buffer is full; the unsent rest stays queued, and the function returns false.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // A return of 0 sets no errno, so EPIPE is reported for it.
    const int err = n < 0 ? errno : EPIPE;
    // Bytes the kernel took leave the queue on failure as well, so they are not sent twice: of 500
    // queued with 200 sent, 300 remain.
    st.out.erase(st.out.begin(), st.out.begin() + static_cast<std::ptrdiff_t>(sent));
    return std::unexpected(error_code(err, boost::system::system_category()));
  }
  st.out.erase(st.out.begin(), st.out.begin() + static_cast<std::ptrdiff_t>(sent));
  return st.out.empty();
}

void TlsStream::start_flush(DoneHandler handler) {
  const auto cx = step_context(state_, handler);
  flush(state_, cx, [st = state_, h = std::move(handler)](error_code ec) mutable {
    complete(st->socket, std::move(h), ec);
  });
}

// GNUTLS_SHUT_WR sends our close alert without waiting for the peer's. The socket stays open, and
// an error from gnutls_bye takes precedence over one from the flush.
void TlsStream::start_shutdown(DoneHandler handler) {
  const int rc = gnutls_bye(state_->session.native(), GNUTLS_SHUT_WR);
  const auto cx = step_context(state_, handler);
  flush(state_, cx, [st = state_, rc, h = std::move(handler)](error_code ec) mutable {
    complete(st->socket, std::move(h), rc < 0 ? gnutls_error(rc) : ec);
  });
}

std::optional<std::string> TlsStream::alpn() const { return negotiated_alpn(state_->session.native()); }

bool TlsStream::is_tls13() const { return gnutls_protocol_get_version(state_->session.native()) == GNUTLS_TLS1_3; }

// Needs no version check: handshake_step leaves handshake_done false for a TLS 1.2 session without
// the extended master secret.
std::expected<void, TlsError> TlsStream::export_keying_material(std::span<std::uint8_t> out,
                                                                std::string_view label) const {
  if (!state_->handshake_done) return std::unexpected(TlsError(TlsError::Kind::ExportBeforeHandshake));
  // A null context is an absent one.
  const int rc = gnutls_prf_rfc5705(state_->session.native(), label.size(), label.data(), 0, nullptr, out.size(),
                                    reinterpret_cast<char*>(out.data()));
  if (rc < 0) return std::unexpected(TlsError(TlsError::Kind::Library, rc));
  return {};
}

// Beast finds this overload through argument-dependent lookup, so it has to be a free function in
// the stream's namespace.
void teardown(boost::beast::role_type, TlsStream& stream, boost::system::error_code& ec) {
  // Synchronous teardown is not used by the host; close the socket.
  stream.next_layer().close(ec);
}

}  // namespace kova_net::tls
