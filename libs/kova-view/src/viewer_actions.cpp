/*
 * Runs the things a viewer can do in a connected session: terminals, tunnels, file transfers,
 * folder listings, chat and screenshots. The factories at the end capture their arguments and
 * return a callable that starts one coroutine on a ViewerSession. That coroutine checks the
 * negotiated feature first, reports findings as key and value through s.result, and returns an
 * empty string on success or a sentence saying why it failed. Requests and answers travel either
 * as control messages (s.send, s.next) or on streams opened over s.link(), and a terminal or a
 * screenshot needs both, tied together by one number. Waits for the host carry a time limit,
 * measured on s.clock() where the loops here keep it.
 */
#include "kova_view/viewer_actions.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spng.h>

#include "kova/v1/chat.kova.hpp"
#include "kova/v1/common.kova.hpp"
#include "kova/v1/files.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/stream_open.kova.hpp"
#include "kova/v1/terminal.kova.hpp"
#include "kova/v1/viewer_message.kova.hpp"
#include "kova_rt/task.hpp"
#include "kova_session/streams/stream_framing.hpp"
#include "kova_wire/names.hpp"
#include "kova_session/streams/stream_open.hpp"
#include "kova_trust/crypto/blake3.hpp"
#include "kova_trust/crypto/random.hpp"
#include "kova_view/viewer_files.hpp"
#include "action_parts.hpp"

namespace kova_view {

// The pieces the actions share; a namespace of their own keeps them apart
// from the other files of the library (they compile together).
namespace action_parts {

namespace asio = boost::asio;
using kova::v1::Feature;
using kova::v1::HostMessage;
using kova::v1::ViewerMessage;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Fills eight bytes from the system random source and folds them into one number. Transfer ids,
// screenshot ids, scratch folder names and the tunnel's test line are drawn from here, so that two
// runs do not collide.
std::uint64_t random_u64() {
  std::array<std::uint8_t, 8> b{};
  (void)kova_trust::system_random_source().fill(b);
  std::uint64_t v = 0;
  // The shift binds tighter than the `|`, so this is (v << 8) | x and the first byte ends up
  // highest: bytes 00 00 00 00 00 00 01 02 give 0x0102, which is 258.
  for (const auto x : b) v = v << 8 | x;
  return v;
}

// Two lowercase digits a byte with the leading zero kept, so 0x0a becomes "0a" and the result is
// exactly twice as long as the input. An empty span gives an empty string.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Wall-clock time, because the number leaves this process as a chat message's timestamp. Deadlines
// use the session's own clock instead and must not be mixed with this one.
std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A write may take fewer bytes than it was offered, so the span is advanced by what was taken and
// the rest is offered again: of 10 bytes, a write that takes 4 leaves 6 for the next round. The
// coroutine holds only a view, so the caller's buffer has to live until the await is over. An
// empty span succeeds without writing.
asio::awaitable<bool> write_all(kova_net::LinkSend& s, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = co_await s.write(bytes);
    // A write that takes nothing counts as failure too; otherwise the loop could spin without
    // getting anywhere.
    if (!n || *n == 0) co_return false;
    bytes = bytes.subspan(*n);
  }
  co_return true;
}

// One length-prefixed message on a typed stream.
asio::awaitable<bool> write_message(kova_net::LinkSend& s, const kova_wire::Message& m) {
  // (No co_await inside a condition: g++ 12 gets those wrong.)
  auto frame = kova_session::encode_frame(m, kova_session::kMaxStreamOpen);
  // A message that cannot be framed within kMaxStreamOpen fails here, before a byte of it is on
  // the stream.
  if (!frame) co_return false;
  // `frame` is a local of this coroutine and so outlives the await, which the span handed to
  // write_all depends on.
  co_return co_await write_all(s, kova_session::frame_bytes(*frame));
}

// Hashes the file in pieces of 64 KiB, so memory use does not grow with its size. Gives nullopt
// when the file cannot be opened or a read breaks off, never the hash of a part.
std::optional<kova_trust::crypto::Blake3Digest> file_blake3(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  kova_trust::crypto::Blake3Hasher hasher;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the stream's fail bit, yet its bytes still
    // count. A file of 70,000 bytes is hashed as 65,536 and then 4,464, after which the loop ends.
    const auto n = static_cast<std::size_t>(in.gcount());
    hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), n));
  }
  // End of file leaves eof and fail set, which is the normal way out of the loop; only `bad` means
  // that the data could not be read.
  if (in.bad()) return std::nullopt;
  return hasher.finalize();
}

// Written beside its place, then renamed over it.
bool write_file(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
  // The suffix is added to the whole name, so "a.png" is written as "a.png.part" in the same
  // folder. Staying in that folder keeps the rename within one file system.
  const auto part = std::filesystem::path(file.string() + ".part");
  {
    // The inner block closes the stream before the rename below, so the file that moves into place
    // is complete.
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Flushing brings out a write error that would otherwise stay hidden in the buffer until the
    // destructor. On failure the function leaves before the rename, and `file` keeps what it held.
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(part, file, ec);
  return !ec;
}

// The width and height of a PNG whose header and image data decode.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::span<const std::uint8_t> png) {
  spng_ctx* ctx = spng_ctx_new(0);
  if (ctx == nullptr) return std::nullopt;
  // Frees the context on each return below. It is set up after the null check, so it always holds
  // a real context.
  struct Free {
    spng_ctx* ctx;
    ~Free() { spng_ctx_free(ctx); }
  } free_ctx{ctx};
  // Bounded by what came: no more than the bytes could describe.
  spng_set_image_limits(ctx, 1 << 15, 1 << 15);
  // No chunk may claim to be longer than the whole input, so a false length in the data cannot
  // call for a large allocation.
  spng_set_chunk_limits(ctx, png.size(), png.size());
  if (spng_set_png_buffer(ctx, png.data(), png.size()) != 0) return std::nullopt;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx, &ihdr) != 0) return std::nullopt;
  // RGBA8 takes four bytes a pixel whatever the file's own format, so an image of 80x24 needs
  // 7,680 bytes.
  std::size_t size = 0;
  if (spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) != 0) return std::nullopt;
  Bytes rgba(size);
  // The pixels are thrown away; decoding them is the test. A PNG with a good header and broken
  // image data gives nullopt here.
  if (spng_decode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_RGBA8, 0) != 0) return std::nullopt;
  return std::pair(ihdr.width, ihdr.height);
}

// The session's control messages until `pick` takes one, at most `limit`.
asio::awaitable<std::expected<HostMessage, std::string>> await_message(ViewerSession& s, kova_rt::Duration limit,
                                                                      std::function<bool(const HostMessage&)> pick,
                                                                      std::string what) {
  // Fixed once, before the loop, so that a steady run of unrelated messages cannot stretch the
  // wait beyond `limit`.
  const auto deadline = s.clock().now() + limit;
  for (;;) {
    const auto now = s.clock().now();
    if (now >= deadline) co_return std::unexpected("no " + what + " in time");
    auto m = co_await s.next(deadline - now);
    // There are three outcomes: an error ends the wait, an empty result goes round again to test
    // the deadline, and a message is offered to `pick`. One that `pick` turns down is discarded,
    // so a caller cannot ask for it later.
    if (!m) co_return std::unexpected(m.error());
    if (*m && pick(**m)) co_return std::move(**m);
  }
}

// Prints the whole lines of `text` under `key` (carriage returns dropped)
// and takes them out; with `all`, the unfinished last line too. A line that
// grows past 64 KiB without ending is printed as it stands.
// `echoes`: lines this viewer typed, which the terminal sends back before
// and among the command's output; a line ending with one of them is left
// out, once per typed line.
void print_lines(ViewerSession& s, const std::string& key, std::string& text, bool all,
                 std::vector<std::string>* echoes = nullptr) {
  constexpr std::size_t kLongestLine = 65'536;
  std::size_t start = 0;
  for (;;) {
    // With `all` false, "a\nb" prints "a" and leaves "b" in `text` until its line feed arrives;
    // with `all` true both are printed.
    auto end = text.find('\n', start);
    // An unended run of 70,000 bytes is cut at 65,536, and the other 4,464 stay for the next call
    // unless `all` is set.
    if (end == std::string::npos && text.size() - start > kLongestLine) end = start + kLongestLine;
    // The test on `start` keeps text that ends in a line feed from producing an extra empty line
    // at the end.
    if (end == std::string::npos && all && start < text.size()) end = text.size();
    if (end == std::string::npos) break;
    std::string line = text.substr(start, end - start);
    std::erase(line, '\r');
    // Compares only the end of the line, because a prompt may stand before the echo: "$ exit"
    // matches "exit". Empty entries are skipped, since any line ends with an empty string. The
    // entry found is erased, so a later line with the same ending is printed.
    const auto echo = [&] {
      if (echoes == nullptr) return false;
      const auto it = std::find_if(echoes->begin(), echoes->end(),
                                   [&](const std::string& e) { return !e.empty() && line.ends_with(e); });
      if (it == echoes->end()) return false;
      echoes->erase(it);
      return true;
    };
    if (!echo()) s.result(key, line);
    // Steps over the line feed only where there is one. After a cut by length the character at
    // `end` belongs to the next piece and must not be lost.
    start = end < text.size() && text[end] == '\n' ? end + 1 : end;
  }
  // What was printed is removed in one go after the loop, so that `start` and `end` stay valid
  // while it runs.
  text.erase(0, start);
}

// ---- Terminal

// What the terminal printed and the action has not printed yet.
struct TerminalOutput {
  // read_terminal appends here and print_lines takes whole lines out. No lock guards it, so the
  // two coroutines must not run at the same moment.
  std::string pending;
  // When bytes last arrived. run_terminal measures the terminal's silence from here.
  kova_rt::Instant last{};
  bool ended = false;
};

// Moves bytes from the terminal's stream into `out` until the stream ends or fails. It owns `recv`
// and shares `out`, but holds the clock by reference, so it has to stop before the session goes
// away.
asio::awaitable<void> read_terminal(std::unique_ptr<kova_net::LinkRecv> recv, std::shared_ptr<TerminalOutput> out,
                                    kova_rt::Clock& clock) {
  std::array<std::uint8_t, 16384> buf{};
  for (;;) {
    auto n = co_await recv->read(buf);
    if (!n || *n == 0) break;
    out->pending.append(reinterpret_cast<const char*>(buf.data()), *n);
    out->last = clock.now();
  }
  out->ended = true;
}

// Opens one terminal by control message, attaches a stream to it, types the command and waits for
// the exit status. The output comes over the stream through read_terminal, while the status comes
// as a control message, so the loop below has to follow both. Gives an empty string only for exit
// status 0.
asio::awaitable<std::string> run_terminal(ViewerSession& s, std::string command) {
  if (!s.negotiated(Feature::FEATURE_TERMINAL)) co_return "terminal: the host offers no terminals";
  if (!s.ready().permissions().terminal()) co_return "terminal: this session may not open terminals";
  constexpr std::uint32_t kTerminal = 1;
  // A plain terminal: no colours, cursor movement or prompts in what comes
  // back, so that the command's output stands on lines of its own.
  ViewerMessage open;
  open.mutable_terminal()->set_terminal(kTerminal);
  auto* how = open.mutable_terminal()->mutable_open();
  how->mutable_size()->set_rows(24);
  how->mutable_size()->set_cols(80);
  (*how->mutable_env())["TERM"] = "dumb";
  (*how->mutable_env())["PS1"] = "";
  (*how->mutable_env())["PS2"] = "";
  if (auto sent = co_await s.send(open); !sent) co_return "terminal: " + sent.error();
  // (Coroutine calls with temporaries are named before they are awaited:
  // g++ 12 destroys such temporaries twice inside a co_await expression.)
  auto answering = await_message(
      s, seconds(30),
      [](const HostMessage& m) {
        // Messages about another terminal, or about this one but not answering the opening, are
        // passed over.
        return m.has_terminal() && m.terminal().terminal() == kTerminal &&
               (m.terminal().has_opened() || m.terminal().has_open_failed() || m.terminal().has_error());
      },
      "answer to the terminal's opening");
  auto answer = co_await std::move(answering);
  if (!answer) co_return "terminal: " + answer.error();
  if (!answer->terminal().has_opened()) {
    const std::string why =
        answer->terminal().has_open_failed() ? answer->terminal().open_failed() : answer->terminal().error();
    s.result("terminal_error", why);
    co_return "terminal: the host could not open one: " + why;
  }

  // The terminal's bytes travel on a stream of their own.
  auto halves = co_await s.link()->open_bi(0);
  if (!halves) co_return "terminal: no stream: " + halves.error().text();
  kova::v1::StreamOpen attach;
  attach.set_kind(kova::v1::StreamKind::STREAM_KIND_TERMINAL);
  attach.mutable_terminal()->set_terminal(kTerminal);
  // The header must be the first thing on the stream: it names the terminal that the bytes after
  // it belong to.
  if (!co_await write_message(*halves->first, attach)) co_return std::string("terminal: the stream header was not sent");
  auto out = std::make_shared<TerminalOutput>();
  // Silence counts from now. Left at its default, `last` could lie so far back that the loop would
  // close the terminal on its first round.
  out->last = s.clock().now();
  auto reader = kova_rt::spawn(co_await asio::this_coro::executor, read_terminal(std::move(halves->second), out, s.clock()),
                               "viewer-terminal");
  // Stops the reader on each early return below. Declared after `reader`, it is destroyed first,
  // while the handle it refers to still exists.
  struct AbortReader {
    kova_rt::JoinHandle<void>& task;
    ~AbortReader() { task.abort(); }
  } abort_reader{reader};
  // The second line makes the shell leave once the command is done, and a plain `exit` passes on
  // the status of the last command: "false" ends with status 1. Both typed lines are listed as
  // echoes, so that they do not show up as output.
  const std::string input = command + "\nexit\n";
  std::vector<std::string> echoes = {command, "exit"};
  if (!co_await write_all(*halves->first, std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()))) {
    co_return std::string("terminal: the command was not sent");
  }

  // Its exit status. A terminal that only echoes never exits by itself:
  // silent for a while, it is closed, and the host reports how it ended.
  constexpr auto kSilence = seconds(3);
  std::optional<std::int32_t> status;
  bool closed = false;
  const auto deadline = s.clock().now() + seconds(60);
  while (!status && s.clock().now() < deadline) {
    // Called on each round, so output appears while the command still runs, about every 250 ms
    // when no control messages come.
    print_lines(s, "output", out->pending, false, &echoes);
    auto m = co_await s.next(milliseconds(250));
    if (!m) co_return "terminal: " + m.error();
    if (*m && (*m)->has_terminal() && (*m)->terminal().terminal() == kTerminal) {
      const auto& ev = (*m)->terminal();
      if (ev.has_exited()) status = ev.exited();
      if (ev.has_error()) s.result("terminal_error", ev.error());
    }
    // Any three seconds without a byte count as silence, whether the command is done or just
    // quiet. The close is sent once, and the loop then goes on waiting for the status that the
    // host reports.
    if (!status && !closed && s.clock().now() - out->last >= kSilence) {
      ViewerMessage close;
      close.mutable_terminal()->set_terminal(kTerminal);
      close.mutable_terminal()->set_close(true);
      if (auto sent = co_await s.send(close); !sent) co_return "terminal: " + sent.error();
      closed = true;
    }
  }
  if (!status) co_return std::string("terminal: no exit status came");
  // The output ends with the terminal.
  (void)co_await reader.join_for(s.clock(), seconds(2));
  (void)halves->first->finish();
  // Comes after the wait for the reader, so that bytes arriving behind the exit status are
  // included. `all` also prints a last line without a line feed.
  print_lines(s, "output", out->pending, true, &echoes);
  // Reported before the check below, so the status is shown for a failed command too.
  s.result("exit", std::to_string(*status));
  if (*status != 0) co_return fmt::format("terminal: the command ended with status {}", *status);
  co_return std::string();
}

// Opens `count` terminals that persist past the connection and counts the
// host's answers: a viewer leaving shells behind, as the host's bounds see it.
asio::awaitable<std::string> run_kept_terminals(ViewerSession& s, std::size_t count) {
  if (!s.negotiated(Feature::FEATURE_TERMINAL)) co_return "terminals: the host offers no terminals";
  if (!s.ready().permissions().terminal()) co_return "terminals: this session may not open terminals";
  ViewerMessage persist;
  persist.mutable_terminal()->set_persist(true);
  if (auto sent = co_await s.send(persist); !sent) co_return "terminals: " + sent.error();
  // The ids run from 1 to `count`, and all the openings are sent before any answer is read. With
  // `count` 0 only the persist message goes out, and the result is 0 opened.
  for (std::uint32_t id = 1; id <= count; ++id) {
    ViewerMessage open;
    open.mutable_terminal()->set_terminal(id);
    auto* how = open.mutable_terminal()->mutable_open();
    how->mutable_size()->set_rows(24);
    how->mutable_size()->set_cols(80);
    (*how->mutable_env())["TERM"] = "dumb";
    if (auto sent = co_await s.send(open); !sent) co_return "terminals: " + sent.error();
  }
  std::size_t opened = 0;
  std::map<std::string, std::size_t> refused;  // by the host's reason
  std::set<std::uint32_t> answered;
  // Taken from the first terminal that opened; later ones do not change it.
  std::optional<std::string> service;  // the terminal service id the host named
  const auto deadline = s.clock().now() + seconds(120);
  while (answered.size() < count && s.clock().now() < deadline) {
    auto m = co_await s.next(milliseconds(250));
    if (!m) co_return "terminals: " + m.error();
    if (!*m || !(*m)->has_terminal()) continue;
    const auto& ev = (*m)->terminal();
    if (!ev.has_opened() && !ev.has_open_failed()) continue;
    // Each terminal counts once. A second answer for the same id would otherwise raise a total
    // without bringing the loop nearer to its end.
    if (!answered.insert(ev.terminal()).second) continue;
    if (ev.has_opened()) {
      ++opened;
      if (!service) service = ev.opened().service_id();
    } else {
      ++refused[ev.open_failed()];
    }
  }
  s.result("terminals_opened", std::to_string(opened));
  if (service) {
    s.result("terminal_service",
             hex(std::span(reinterpret_cast<const std::uint8_t*>(service->data()), service->size())));
  }
  // One line for each reason with its count in front, in the order of the reasons' text, since the
  // map is sorted.
  for (const auto& [why, n] : refused) s.result("terminals_refused", fmt::format("{} {}", n, why));
  if (answered.size() < count) co_return fmt::format("terminals: {} of {} answered", answered.size(), count);
  co_return std::string();
}

// ---- Tunnel

// Bytes from `recv` up to the first line feed or the end, at most 64 KiB.
asio::awaitable<std::string> read_line(std::unique_ptr<kova_net::LinkRecv>& recv) {
  // Bytes that came in the same read behind the line feed stay in the result, so the caller has to
  // cut the line out. An empty result means that the stream ended or failed before a single byte.
  std::string line;
  std::array<std::uint8_t, 4096> buf{};
  while (line.find('\n') == std::string::npos && line.size() < 65'536) {
    auto n = co_await recv->read(buf);
    if (!n || *n == 0) break;
    line.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return line;
}

// Opens a tunnel to `host` and `port`, sends one line through it and reports the first line that
// comes back. The reply is reported as it is and not compared with what was sent, so a service
// that answers in its own words passes as well.
asio::awaitable<std::string> run_tunnel(ViewerSession& s, std::string host, std::uint32_t port) {
  if (!s.negotiated(Feature::FEATURE_TUNNEL)) co_return "tunnel: the host offers no tunnels";
  if (!s.ready().permissions().tunnel()) co_return "tunnel: this session may not open tunnels";
  auto opening = open_tunnel(s.link(), host, port);
  auto opened = co_await std::move(opening);
  if (!opened) co_return "tunnel: " + opened.error();
  // There are two layers of failure: above, the tunnel request itself did not go through; here the
  // host answered it and said no. Only the second is reported as "refused".
  if (!opened->result.ok()) {
    s.result("tunnel", "refused");
    s.result("tunnel_error", opened->result.error());
    co_return "tunnel: refused: " + opened->result.error();
  }
  s.result("tunnel", "open");
  const std::string line = fmt::format("kova tunnel check {:016x}\n", random_u64());
  if (!co_await write_all(*opened->send, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()))) {
    co_return std::string("tunnel: the line was not sent");
  }
  // Run as a task of its own so that the wait can be limited. It borrows `opened->recv`, so after
  // a timeout it is shut down before this coroutine returns and destroys `opened`.
  auto reading = kova_rt::spawn(co_await asio::this_coro::executor, read_line(opened->recv), "viewer-tunnel");
  auto reply = co_await reading.join_for(s.clock(), seconds(10));
  if (!reply) {
    (void)co_await reading.shutdown();
    co_return std::string("tunnel: nothing came back in time");
  }
  (void)opened->send->finish();
  if (reply->empty()) co_return std::string("tunnel: the service ended without a reply");
  // Without a line feed `find` gives npos, and the whole reply is taken.
  std::string first = reply->substr(0, reply->find('\n'));
  std::erase(first, '\r');
  s.result("reply", first);
  co_return std::string();
}

// Every tunnel asked for at once; the opened ones go to `held`.
asio::awaitable<std::string> run_held_tunnels(ViewerSession& s, std::size_t count, std::string host,
                                              std::uint32_t port, std::shared_ptr<std::vector<ViewerTunnel>> held) {
  if (!s.negotiated(Feature::FEATURE_TUNNEL)) co_return "tunnels: the host offers no tunnels";
  if (!s.ready().permissions().tunnel()) co_return "tunnels: this session may not open tunnels";
  auto ex = co_await asio::this_coro::executor;
  std::vector<kova_rt::JoinHandle<std::expected<ViewerTunnel, std::string>>> opening;
  opening.reserve(count);
  // All the requests are started before the first is waited for, so they compete for the link's
  // streams at the same time.
  for (std::size_t i = 0; i < count; ++i) opening.push_back(kova_rt::spawn(ex, open_tunnel(s.link(), host, port), "viewer-tunnel"));
  std::size_t opened = 0;
  std::size_t answered = 0;
  std::map<std::string, std::size_t> refused;  // by the host's reason
  std::string failure;
  // The host answers each tunnel at once, but the link holds only as many
  // streams at a time as the host allows, and a held tunnel keeps its own:
  // the ones past that wait for a stream forever. Once no answer has come
  // for a while, the rest are given up together rather than each in turn.
  constexpr auto kStall = seconds(10);
  // One shared mark instead of a limit for each task. If 3 of 5 tunnels answer at once, the fourth
  // task is waited for 10 s from the last answer, and the fifth then gets no further wait: about
  // 10 s in all, not 20.
  auto last_answer = s.clock().now();
  std::size_t stalled = 0;
  for (auto& task : opening) {
    const auto now = s.clock().now();
    // Once the mark has run out the wait is zero, never negative.
    const auto wait = last_answer + kStall > now ? last_answer + kStall - now : kova_rt::Duration{};
    auto r = co_await task.join_for(s.clock(), wait);
    if (!r) {
      (void)co_await task.shutdown();
      ++stalled;
      continue;
    }
    last_answer = s.clock().now();
    // The request itself failed, so the host gave no verdict. It counts neither as answered nor as
    // stalled, and the first such text is kept for the final message.
    if (!*r) {
      if (failure.empty()) failure = r->error();
      continue;
    }
    ++answered;
    if ((*r)->result.ok()) {
      ++opened;
      // Moved out of the task into the shared list; otherwise the tunnel would go away with
      // `opening` when this coroutine ends.
      held->push_back(std::move(**r));
    } else {
      ++refused[(*r)->result.error()];
    }
  }
  s.result("tunnels_opened", std::to_string(opened));
  for (const auto& [why, n] : refused) s.result("tunnels_refused", fmt::format("{} {}", n, why));
  // The opened ones are held either way; the caller weighs what was not.
  if (stalled > 0) {
    // The bound is the host's: the streams it lets this connection hold
    // open at once, the control stream among them.
    const std::uint64_t streams = s.link()->stats().peer_max_streams_bidi;
    // Named only where the limit leaves room for a tunnel: with 10 streams the text says at most 9
    // tunnels, and with 0 or 1 it is left out.
    const std::string bound =
        streams > 1 ? fmt::format(" (the host allows {} open streams a connection: the control stream and at most {} "
                                  "tunnels)",
                                  streams, streams - 1)
                    : std::string();
    s.result("tunnels_unanswered", fmt::format("{} no stream within {} s{}", stalled, kStall.count(), bound));
  }
  // Stalled tunnels do not make the action fail, only failed requests do. Of 5 tunnels, 3 answered
  // and 2 stalled is a success; 3 answered, 1 stalled and 1 failed makes 4, and the action reports
  // a failure.
  if (answered + stalled < count) {
    co_return fmt::format("tunnels: {} of {} answered{}", answered, count, failure.empty() ? "" : " (" + failure + ")");
  }
  co_return std::string();
}

// ---- Files

// The console user's home as the host lists it: the default destination.
asio::awaitable<std::string> default_destination(ViewerSession& s) {
  // Asks for a listing of the empty path and takes the path that the host puts in its answer.
  // Anything but an absolute path, or no answer at all, gives an empty string, which run_upload
  // then passes on as the root.
  kova::v1::FilesRequest list;
  list.set_id(1);
  list.mutable_list()->set_path("");
  auto asking = files_request(s.link(), s.clock(), list, seconds(30));
  auto answer = co_await std::move(asking);
  if (answer && answer->has_listing() && answer->listing().path().starts_with('/')) co_return answer->listing().path();
  co_return std::string();
}

// Empty when transfers may go ahead. The reason carries no prefix, because the upload and the
// download each put their own in front.
std::string files_refusal(ViewerSession& s) {
  if (!s.negotiated(Feature::FEATURE_FILES)) return "the host offers no file transfer";
  if (!s.ready().permissions().files()) return "this session may not transfer files";
  return {};
}

// A download into a fresh folder beside `to`, then moved to `to`.
struct Fetched {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  // True when the plan held exactly one entry and that was no folder. run_download reports a hash
  // only then.
  bool single_file = false;
};

// Downloads into a hidden scratch folder and moves the result to `to` in a single rename, so a
// download that breaks off leaves nothing under that name. Both run_download and the read-back in
// run_upload go through here.
asio::awaitable<std::expected<Fetched, std::string>> fetch(ViewerSession& s, std::string host_path,
                                                           std::filesystem::path to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Made absolute first, because a bare name such as "out" has no parent of its own. The scratch
  // folder sits beside the target, which keeps the rename on one file system.
  const fs::path parent = fs::absolute(to, ec).parent_path();
  const fs::path scratch = parent / fmt::format(".kova-download-{:016x}", random_u64());
  // Clears the scratch folder on each way out. After a success the wanted part has already been
  // moved away, and only what is left goes.
  struct RemoveScratch {
    fs::path dir;
    ~RemoveScratch() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove_scratch{scratch};
  ViewerDownload d;
  d.transfer = random_u64();
  d.paths = {std::move(host_path)};
  d.into = scratch.string();
  d.limit = seconds(300);
  auto downloading = download_files(s.streams(), s.link(), s.clock(), std::move(d));
  auto report = co_await std::move(downloading);
  if (!report.failure.empty()) co_return std::unexpected(report.failure);
  // These point into `report.responses`, so `report` must stay alive and unchanged while they are
  // used.
  std::vector<const kova::v1::PlannedFile*> entries;
  for (const auto& r : report.responses)
    if (r.has_plan())
      for (const auto& f : r.plan().files()) entries.push_back(&f);
  if (entries.empty()) co_return std::unexpected(std::string("the host planned nothing"));
  // A single file lands as `to`; a folder lands under the name `to`.
  const bool single = entries.size() == 1 && !entries.front()->dir();
  // A single file is taken by its full planned path. Otherwise the part before the first slash
  // names the folder: "photos/a.jpg" and "photos/b.jpg" both give "photos", and an entry "photos"
  // without a slash gives itself.
  const fs::path top = scratch / (single ? entries.front()->path() : entries.front()->path().substr(0, entries.front()->path().find('/')));
  // Only a folder is held back by something already at `to`. For a single file the rename decides,
  // and on POSIX it replaces an existing file.
  if (!single && fs::exists(to, ec)) co_return std::unexpected(to.string() + " exists already");
  fs::rename(top, to, ec);
  if (ec) co_return std::unexpected("cannot move the download to " + to.string() + ": " + ec.message());
  co_return Fetched{to, report.data_bytes, single};
}

// Sends one file, then fetches what the host saved and compares the two hashes. A cancelled or
// stopped upload ends early as a success, without that comparison.
asio::awaitable<std::string> run_upload(ViewerSession& s, std::filesystem::path file, UploadOptions options) {
  if (auto why = files_refusal(s); !why.empty()) co_return "upload: " + why;
  // Taken before the transfer starts, as the value that the copy read back must match. It also
  // shows early that the file cannot be read.
  const auto local_hash = file_blake3(file);
  if (!local_hash) co_return "upload: cannot read " + file.string();
  ViewerUpload u;
  // A caller can give the id of an earlier transfer; without one each upload gets a fresh random
  // id.
  u.transfer = options.transfer.value_or(random_u64());
  if (options.root) {
    u.root = *options.root;
  } else {
    u.root = co_await default_destination(s);
  }
  u.files = {file};
  // The digest's raw bytes, not hex, one entry for the one file in `u.files`.
  if (options.manifest) u.manifest_hashes = {std::string(local_hash->begin(), local_hash->end())};
  u.stop_after_chunks = options.stop_after_chunks;
  u.cancel_behind_plan = options.cancel;
  auto uploading = upload_files(s.link(), s.clock(), std::move(u));
  auto report = co_await std::move(uploading);
  if (!report.failure.empty()) co_return "upload: " + report.failure;
  // Tested before the other outcomes: a cancelled transfer has no saved file, so the checks
  // further down do not apply to it.
  if (report.cancel_answered_after) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*report.cancel_answered_after);
    s.result("cancel_ms", std::to_string(ms.count()));
    s.result("cancelled", "1");
    co_return std::string();
  }
  s.result("resumed_chunks", std::to_string(report.resumed_chunks));
  // A transfer stopped on purpose has no saved path either, so it must leave before the count of
  // saved paths is checked.
  if (report.stopped) {
    s.result("bytes", std::to_string(report.data_bytes));
    s.result("stopped", "1");
    co_return std::string();
  }
  // One file was sent, so exactly one saved path is expected; none or several is an error.
  if (report.saved_paths.size() != 1) co_return std::string("upload: the host named no saved file");
  const std::string saved = report.saved_paths.front();
  s.result("path", saved);
  s.result("bytes", std::to_string(report.data_bytes));
  s.result("blake3", hex(*local_hash));
  // What the host saved, read back whole.
  const auto back = std::filesystem::temp_directory_path() / fmt::format("kova-upload-check-{:016x}", random_u64());
  auto fetching = fetch(s, saved, back);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return "upload: the saved file could not be read back: " + fetched.error();
  // Hashed before the temporary copy is removed. The copy goes whether or not the hashes agree,
  // and a failed removal does not change the outcome.
  const auto back_hash = file_blake3(back);
  std::error_code ec;
  std::filesystem::remove_all(back, ec);
  if (!back_hash || *back_hash != *local_hash) co_return std::string("upload: the host's copy differs from the file");
  s.result("verified", "1");
  co_return std::string();
}

// Fetches `host_path` to `to` and reports the path and the bytes received. A folder gets no blake3
// line, as the hash covers the content of one file.
asio::awaitable<std::string> run_download(ViewerSession& s, std::string host_path, std::filesystem::path to) {
  if (auto why = files_refusal(s); !why.empty()) co_return "download: " + why;
  auto fetching = fetch(s, std::move(host_path), to);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return "download: " + fetched.error();
  s.result("path", fetched->path.string());
  s.result("bytes", std::to_string(fetched->bytes));
  if (fetched->single_file) {
    const auto hash = file_blake3(fetched->path);
    if (!hash) co_return "download: cannot read " + fetched->path.string();
    s.result("blake3", hex(*hash));
  }
  co_return std::string();
}

// ---- Chat and screenshots

// A name from the host as one line of output: control characters show as '?'.
std::string printable(std::string_view name) {
  std::string out;
  // The cast matters where char is signed: bytes from 0x80 up would be negative and turn into '?',
  // which would spoil UTF-8 names. "a\nb" becomes "a?b" and stays on one line.
  for (const char c : name) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return out;
}

// Lists a host folder whatever the session's permissions say (whether the
// viewer may is the host's to answer): listing= with the number of entries,
// then entry= for each, page after page.
asio::awaitable<std::string> run_list(ViewerSession& s, std::string path) {
  if (!s.negotiated(Feature::FEATURE_FILES)) co_return "list: the host offers no file transfer";
  // Gathered over all pages before anything is printed. The count can thus stand first, and a
  // listing that fails on a later page prints no entries.
  std::vector<std::string> entries;
  std::string continuation;
  // A folder of many pages still ends: the host pages by at least one entry.
  for (std::uint64_t page = 1; page <= 10'000; ++page) {
    kova::v1::FilesRequest list;
    list.set_id(page);
    list.mutable_list()->set_path(path);
    // Empty for the first page, then the mark that the previous answer gave.
    list.mutable_list()->set_continuation(continuation);
    auto asking = files_request(s.link(), s.clock(), std::move(list), seconds(30));
    auto answer = co_await std::move(asking);
    if (!answer) co_return "list: " + answer.error();
    if (answer->has_error()) {
      std::string why(kova_wire::enum_name(answer->error().code()));
      if (!answer->error().detail().empty()) why += ": " + answer->error().detail();
      s.result("file_error", why);
      co_return "list: " + why;
    }
    if (!answer->has_listing()) co_return std::string("list: the host answered without a listing");
    for (const auto& e : answer->listing().entries()) {
      // Folders end in a slash and files carry their size: "docs/" and "a.txt 120".
      entries.push_back(e.dir() ? printable(e.name()) + "/" : printable(e.name()) + " " + std::to_string(e.size()));
    }
    if (!answer->listing().more()) {
      s.result("listing", std::to_string(entries.size()));
      for (const auto& e : entries) s.result("entry", e);
      co_return std::string();
    }
    // Going on with an empty mark would ask for the first page again and list its entries twice.
    if (answer->listing().continuation().empty()) {
      co_return std::string("list: the host said more but gave no continuation");
    }
    continuation = answer->listing().continuation();
  }
  co_return std::string("list: more than 10000 pages");
}

// Done as soon as the message has been sent: no answer from the host is awaited, so chat_sent does
// not say that anyone received it.
asio::awaitable<std::string> run_chat(ViewerSession& s, std::string text) {
  if (!s.negotiated(Feature::FEATURE_CHAT)) co_return "chat: the host offers no chat";
  ViewerMessage chat;
  chat.mutable_chat()->set_text(text);
  chat.mutable_chat()->set_sent_ms(now_unix_ms());
  chat.mutable_chat()->set_from_viewer(true);
  if (auto sent = co_await s.send(chat); !sent) co_return "chat: " + sent.error();
  s.result("chat_sent", text);
  co_return std::string();
}

// Asks by control message, waits for the host's verdict under the same id, then takes the image
// from the blob stream with that id. The file is written only after the type, the length and a
// full decode have been checked.
asio::awaitable<std::string> run_screenshot(ViewerSession& s, std::filesystem::path file) {
  if (!s.negotiated(Feature::FEATURE_SCREENSHOT)) co_return "screenshot: the host offers no screenshots";
  if (!s.ready().permissions().view()) co_return "screenshot: this session may not view the screen";
  const auto& displays = s.ready().layout().displays();
  // The shift clears the top bit, so the id lies between 0 and 2^63 - 1.
  const std::uint64_t id = random_u64() >> 1;
  ViewerMessage ask;
  ask.mutable_screenshot()->set_id(id);
  // The first display of the layout, or 0 when the layout names none.
  ask.mutable_screenshot()->set_display(displays.empty() ? 0 : displays.front().id());
  if (auto sent = co_await s.send(ask); !sent) co_return "screenshot: " + sent.error();
  auto awaiting = await_message(
      s, seconds(30), [id](const HostMessage& m) { return m.has_screenshot() && m.screenshot().id() == id; },
      "screenshot result");
  auto result = co_await std::move(awaiting);
  if (!result) co_return "screenshot: " + result.error();
  if (!result->screenshot().ok()) {
    s.result("screenshot_error", result->screenshot().error().code());
    co_return "screenshot: the host refused: " + result->screenshot().error().code();
  }
  auto blob = co_await s.streams().blob(id, s.clock(), seconds(30));
  if (!blob) co_return "screenshot: " + blob.error();
  const auto& header = blob->header.blob();
  if (header.mime() != "image/png") co_return "screenshot: an image of type " + header.mime();
  // Compares what arrived with the size in the blob's header, before any time goes into decoding.
  if (blob->bytes.size() != header.size()) co_return std::string("screenshot: the image is shorter than announced");
  // Comes before write_file, so data that does not decode never replaces an image already at
  // `file`.
  const auto size = png_size(blob->bytes);
  if (!size) co_return std::string("screenshot: the image is not a PNG that decodes");
  if (!write_file(file, blob->bytes)) co_return "screenshot: cannot write " + file.string();
  s.result("screenshot", file.string());
  s.result("bytes", std::to_string(blob->bytes.size()));
  s.result("size", fmt::format("{}x{}", size->first, size->second));
  co_return std::string();
}

}  // namespace action_parts

// The callable owns a copy of the command and hands the coroutine one of its own, so neither
// depends on the caller's string. The session goes by reference and must outlive the run.
ViewerAction terminal_action(std::string command) {
  return [command](ViewerSession& s) { return action_parts::run_terminal(s, command); };
}

ViewerAction kept_terminals_action(std::size_t count) {
  return [count](ViewerSession& s) { return action_parts::run_kept_terminals(s, count); };
}

ViewerAction tunnel_action(std::string host, std::uint32_t port) {
  return [host, port](ViewerSession& s) { return action_parts::run_tunnel(s, host, port); };
}

ViewerAction held_tunnels_action(std::size_t count, std::string host, std::uint32_t port) {
  // The tunnels live as long as the action, which the viewer keeps until it
  // leaves.
  auto held = std::make_shared<std::vector<ViewerTunnel>>();
  // The callable and each coroutine it starts share `held`, so the tunnels stay open after the
  // coroutine has ended and close once the last holder lets go.
  return [count, host, port, held](ViewerSession& s) {
    return action_parts::run_held_tunnels(s, count, host, port, held);
  };
}

ViewerAction upload_action(std::filesystem::path file, UploadOptions options) {
  // Each call copies the path and the options again, so run_upload can move or change its own
  // without affecting a later call.
  return [file, options](ViewerSession& s) { return action_parts::run_upload(s, file, options); };
}

ViewerAction download_action(std::string host_path, std::filesystem::path to) {
  return [host_path, to](ViewerSession& s) { return action_parts::run_download(s, host_path, to); };
}

ViewerAction list_action(std::string path) {
  return [path](ViewerSession& s) { return action_parts::run_list(s, path); };
}

ViewerAction chat_action(std::string text) {
  return [text](ViewerSession& s) { return action_parts::run_chat(s, text); };
}

ViewerAction screenshot_action(std::filesystem::path file) {
  return [file](ViewerSession& s) { return action_parts::run_screenshot(s, file); };
}

}  // namespace kova_view
