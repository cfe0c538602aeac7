/*
 * Accepts connections on one thread and serves each on a thread of its own with blocking calls.
 * handle() takes the next script, reads the WorkerOpen, checks its tag, records the request, and
 * then either plays the scripted fault or serves the request by its type. Files requests get a
 * single reply frame from files_answer(), while reads, writes, tunnels and terminals get Ready and
 * then use the link as a stream. Scripts, recorded requests, terminal frames and the count of
 * running connections are shared under m_.
 */
#include "kova_test/fake_worker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include "kova/v1/files.kova.hpp"
#include "kova_trust/crypto/blake3.hpp"

namespace kova_test {

namespace w = kova_wire::compact::worker;

namespace {

// Loops because send() may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into a
// false return instead of a SIGPIPE that would end the test process.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// False also when the input ends part way, in which case p is partly filled. Zero bytes succeed
// without a read.
bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out(4);
  const auto n = static_cast<std::uint32_t>(payload.size());
  // Most significant byte first: a payload of 300 bytes gets the header 00 00 01 2c.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

namespace v1 = kova::v1;

v1::FileErrorCode file_error_code(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return v1::FileErrorCode::FILE_ERROR_NOT_FOUND;
    case EACCES:
    case EPERM: return v1::FileErrorCode::FILE_ERROR_DENIED;
    case EEXIST:
    case ENOTEMPTY: return v1::FileErrorCode::FILE_ERROR_EXISTS;
    case ENOSPC: return v1::FileErrorCode::FILE_ERROR_NO_SPACE;
    default: return v1::FileErrorCode::FILE_ERROR_IO;
  }
}

void fail_with(v1::FilesResponse& out, int err) {
  auto* e = out.mutable_error();
  e->set_code(file_error_code(err));
  e->set_detail(std::strerror(err));
}

// One directory's entries, by name; dot files only when asked for.
void list_dir(const std::string& dir, bool hidden, v1::FilesResponse& out) {
  std::error_code ec;
  std::vector<v1::DirEntry> entries;
  // An error while opening or stepping ends the loop through ec and is reported below instead of
  // the entries gathered so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!hidden && name.starts_with('.')) continue;
    struct stat st {};
    // An entry that went away since it was read is left out.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    v1::DirEntry e;
    e.set_name(name);
    e.set_link(S_ISLNK(st.st_mode));
    // The link flag is taken from lstat() before this call overwrites st, so that type, size and
    // time describe the link's target.
    if (S_ISLNK(st.st_mode)) ::stat(it->path().c_str(), &st);
    e.set_dir(S_ISDIR(st.st_mode));
    e.set_size(S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size));
    // Whole milliseconds: 2 s and 345,678,901 ns give 2,345.
    e.set_modified_ms(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000);
    // Drops the file type and keeps the permission, set-id and sticky bits, so 0100644 becomes
    // 0644.
    e.set_mode(st.st_mode & 07777);
    entries.push_back(std::move(e));
  }
  if (ec) {
    fail_with(out, ec.value());
    return;
  }
  // Directory order is unspecified; sorting gives tests a fixed listing.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name() < b.name(); });
  auto* listing = out.mutable_listing();
  listing->set_path(dir);
  listing->set_entries(std::move(entries));
}

v1::PlannedFile planned(std::uint32_t index, std::string rel, const struct stat& st) {
  v1::PlannedFile f;
  f.set_index(index);
  f.set_path(std::move(rel));
  f.set_dir(S_ISDIR(st.st_mode));
  f.set_size(S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size));
  f.set_modified_ms(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000);
  return f;
}

// A download plan: each named path under the first one's parent folder,
// folders followed by everything below them in name order.
void plan_download(const v1::DownloadRequest& d, const std::function<std::string(const std::string&)>& at,
                   v1::FilesResponse& out) {
  namespace fs = std::filesystem;
  // Built apart from out, so a named path that fails leaves an error there and no partial plan.
  v1::TransferPlan plan;
  plan.set_transfer(d.transfer());
  plan.set_chunk_size(d.chunk_size());
  // With `root` /srv and a first path docs/a, the plan's root is /srv/docs.
  if (!d.paths().empty()) plan.set_root(fs::path(at(d.paths()[0])).parent_path().string());
  std::uint32_t index = 0;
  for (const auto& named : d.paths()) {
    const fs::path p = at(named);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      fail_with(out, errno);
      return;
    }
    // The index runs on across all named paths, and a folder comes before what is in it.
    plan.add_files(planned(index++, p.filename().string(), st));
    if (!S_ISDIR(st.st_mode)) continue;
    std::vector<fs::path> below;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(p, ec)) below.push_back(e.path());
    // Paths compare element by element and a prefix sorts first, so subfolders also precede their
    // contents.
    std::sort(below.begin(), below.end());
    for (const auto& b : below) {
      // A skipped entry takes no index, so the numbers stay without gaps.
      if (::stat(b.c_str(), &st) != 0) continue;
      // For p = /srv/docs and b = /srv/docs/a/b.txt the planned path is docs/a/b.txt.
      plan.add_files(planned(index++, (p.filename() / fs::relative(b, p)).string(), st));
    }
  }
  *out.mutable_plan() = std::move(plan);
}

// A path as the worker reads it: absolute as it stands, relative under
// `root` (the user's home); an empty one is the home itself.
std::string under(const std::string& root, const std::string& path) {
  if (path.empty()) return root;
  if (path.starts_with('/')) return path;
  return root + "/" + path;
}

}  // namespace

std::vector<std::uint8_t> files_answer(std::span<const std::uint8_t> request_bytes, const std::string& root) {
  v1::FilesResponse out;
  auto request = v1::FilesRequest::decode(kova_wire::as_chars(request_bytes), kova_wire::Profile::Preserving);
  // No id or scope can be echoed here, since nothing was decoded. Failures are reported inside the
  // response, and the caller gets encoded bytes either way.
  if (!request) {
    out.mutable_error()->set_code(v1::FileErrorCode::FILE_ERROR_BAD_PATH);
    out.mutable_error()->set_detail("undecodable request");
  } else {
    out.set_id(request->id());
    if (request->has_scope()) *out.mutable_scope() = request->scope();
    auto at = [&](const std::string& path) { return under(root, path); };
    switch (request->op_case()) {
      case v1::FilesRequest::OpCase::kList:
        list_dir(at(request->list().path()), request->list().show_hidden(), out);
        break;
      case v1::FilesRequest::OpCase::kUpload:
        *out.mutable_plan() = request->upload();  // every planned file is welcome
        break;
      case v1::FilesRequest::OpCase::kDownload: plan_download(request->download(), at, out); break;
      case v1::FilesRequest::OpCase::kFileOp: {
        const auto& op = request->file_op();
        int rc = -1;
        if (op.has_mkdir()) rc = ::mkdir(at(op.mkdir()).c_str(), 0755);
        if (op.has_remove()) {
          const auto path = at(op.remove());
          rc = ::unlink(path.c_str());
          // On Linux unlink() reports EISDIR for a directory, and rmdir() then removes it only if
          // it is empty. A full one gives ENOTEMPTY, which file_error_code() maps to
          // FILE_ERROR_EXISTS.
          if (rc != 0 && errno == EISDIR) rc = ::rmdir(path.c_str());
        }
        if (op.has_rename()) {
          // An existing target makes this fail with EEXIST instead of being replaced.
          rc = ::renameat2(AT_FDCWD, at(op.rename().from()).c_str(), AT_FDCWD, at(op.rename().to()).c_str(),
                           RENAME_NOREPLACE);
        }
        // With no operation set rc is still -1, and errno would be left over from some earlier
        // call. EINVAL ends up as FILE_ERROR_IO.
        if (op.op_case() == v1::FileOp::OpCase::kNotSet) errno = EINVAL;
        if (rc == 0) out.set_ok(true);
        else fail_with(out, errno);
        break;
      }
      default:
        out.mutable_error()->set_code(v1::FileErrorCode::FILE_ERROR_UNSPECIFIED);
        out.mutable_error()->set_detail("not served by this worker");
        break;
    }
  }
  const std::string bytes = out.encode(kova_wire::Profile::Strict);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

namespace {

std::vector<std::uint8_t> reply_bytes(const w::WorkerOpenReply& r) {
  std::vector<std::uint8_t> out;
  w::encode_worker_open_reply_into(out, r);
  return out;
}

// The worker's own computation of the tag: label, then the nonce and the
// encoded request, each behind its 64-bit big-endian length.
std::array<std::uint8_t, 32> tag_of(const std::array<std::uint8_t, 32>& key, const w::WorkerOpen& open) {
  // Encoded again from the decoded request, so the tag matches only if this gives the same bytes
  // the sender hashed.
  std::vector<std::uint8_t> request;
  w::encode_worker_request_into(request, open.request);
  std::vector<std::uint8_t> input;
  const std::string_view label = "kova-worker-open-v1";
  input.insert(input.end(), label.begin(), label.end());
  auto be64 = [&](std::uint64_t v) {
    for (int i = 7; i >= 0; --i) input.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // The nonce's length, seven zero bytes and 0x20. The lengths fix where each field ends, so
  // different fields cannot run together into the same input.
  be64(32);
  input.insert(input.end(), open.nonce.begin(), open.nonce.end());
  be64(request.size());
  input.insert(input.end(), request.begin(), request.end());
  return kova_trust::crypto::Blake3Hasher(key).update(input).finalize();
}

void reset(int fd) {
  // Linger on with a timeout of zero asks for an abortive close.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Copies one direction until its input ends or a write fails, then passes the end on by closing
// only the sending side of `to`. The opposite direction can go on, and both descriptors stay open
// for the caller to close.
void relay(int from, int to) {
  std::uint8_t buf[16384];
  for (;;) {
    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (!write_all(to, buf, static_cast<std::size_t>(n))) break;
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace

bool write_frame(int fd, const std::vector<std::uint8_t>& payload) {
  const auto f = framed(payload);
  return write_all(fd, f.data(), f.size());
}

std::optional<std::vector<std::uint8_t>> read_frame(int fd, std::uint32_t limit) {
  std::uint8_t h[4];
  if (!read_exact(fd, h, 4)) return std::nullopt;
  const std::uint32_t n = std::uint32_t{h[0]} << 24 | std::uint32_t{h[1]} << 16 | std::uint32_t{h[2]} << 8 | h[3];
  // Checked before the buffer is allocated, so a header cannot ask for more than `limit`. A length
  // equal to it is accepted, and a length of 0 yields an empty vector, not nothing.
  if (n > limit) return std::nullopt;
  std::vector<std::uint8_t> out(n);
  if (!read_exact(fd, out.data(), n)) return std::nullopt;
  return out;
}

FakeWorker::FakeWorker(std::string path, std::array<std::uint8_t, 32> key, std::string root)
    : path_(std::move(path)), key_(key), root_(std::move(root)) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  ::unlink(path_.c_str());
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0) {
    ::close(listener_);
    // Marks the worker as not listening: no acceptor was started, and the destructor skips the
    // shutdown and close.
    listener_ = -1;
    return;
  }
  acceptor_ = std::thread([this] { serve(); });
}

FakeWorker::~FakeWorker() {
  // The acceptor is joined first, so threads_ no longer grows while it is walked. m_ must not be
  // held here because the handlers need it to finish. A handler blocked on its link ends only when
  // the peer closes, so the other ends must be closed before this can return.
  stopping_ = true;
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
  for (auto& t : threads_) t.join();
  ::unlink(path_.c_str());
}

void FakeWorker::push(Script s) {
  std::lock_guard lock(m_);
  scripts_.push_back(std::move(s));
}

std::vector<w::WorkerRequest> FakeWorker::requests() {
  std::lock_guard lock(m_);
  return requests_;
}

std::vector<w::TerminalFrame> FakeWorker::terminal_frames() {
  std::lock_guard lock(m_);
  return frames_;
}

bool FakeWorker::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  return idle_.wait_for(lock, limit, [this] { return serving_ == 0; });
}

void FakeWorker::serve() {
  for (;;) {
    pollfd p{listener_, POLLIN, 0};
    // The 100 ms timeout makes the loop look at stopping_ even when nobody connects.
    if (::poll(&p, 1, 100) < 0 || stopping_) return;
    if (!(p.revents & POLLIN)) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    // Held while the thread starts, so the connection is counted before its handler can take m_
    // and count it off again.
    std::lock_guard lock(m_);
    ++serving_;
    threads_.emplace_back([this, fd] {
      handle(fd);
      // Taken only after handle() has closed the link, so a count of zero means those descriptors
      // are gone.
      std::lock_guard done(m_);
      if (--serving_ == 0) idle_.notify_all();
    });
  }
}

void FakeWorker::handle(int fd) {
  Script script;
  {
    std::lock_guard lock(m_);
    if (!scripts_.empty()) {
      // Taken before anything is read, so a connection with a bad tag uses up its script too.
      script = std::move(scripts_.front());
      scripts_.pop_front();
    }
  }
  auto first = read_frame(fd);
  // A failed read becomes a decode error, so the check below covers a missing, an undecodable and
  // a wrongly tagged WorkerOpen alike; each raises bad_tags_.
  auto open = first ? w::decode_worker_open(*first) : std::unexpected(kova_wire::compact::DecodeError::Malformed);
  if (!open || tag_of(key_, *open) != open->tag) {
    ++bad_tags_;
    ::close(fd);
    return;
  }
  {
    std::lock_guard lock(m_);
    // Recorded before the fault is played, so requests that are then refused or left unanswered
    // are in requests() as well.
    requests_.push_back(open->request);
  }
  switch (script.fault) {
    case Fault::CloseBeforeReply: ::close(fd); return;
    case Fault::Silence: {
      std::uint8_t b;
      // Discards input until the daemon closes its end; that keeps the link open without an answer
      // and still lets this thread finish.
      while (::recv(fd, &b, 1, 0) > 0) {
      }
      ::close(fd);
      return;
    }
    case Fault::OversizeReply: {
      // A Files reply whose byte string (bytes that do not compress) fills
      // the frame to the size asked for; the string's length is itself
      // encoded, so the count is adjusted until the total fits.
      auto filler = [](std::size_t n) {
        std::vector<std::uint8_t> b(n);
        // A fixed start value gives the same bytes in every run.
        std::uint32_t x = 12345;
        for (auto& v : b) v = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
        return b;
      };
      std::size_t want = script.reply_size;
      std::vector<std::uint8_t> payload;
      for (int i = 0; i < 16; ++i) {
        payload = reply_bytes(w::FilesReply{filler(want)});
        if (payload.size() == script.reply_size) break;
        const auto diff = static_cast<std::ptrdiff_t>(script.reply_size) - static_cast<std::ptrdiff_t>(payload.size());
        // If the encoding adds 5 bytes, a reply_size of 1,000 first gives 1,005, so want drops to
        // 995 and the next round fits. The difference is signed because the payload may be too
        // long or too short. After 16 rounds the last payload is sent as it is.
        want = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(want) + diff);
      }
      write_frame(fd, payload);
      ::close(fd);
      return;
    }
    case Fault::Refuse:
      write_frame(fd, reply_bytes(w::Refused{script.permission_denied, script.not_found, script.message}));
      ::close(fd);
      return;
    // ReplyWithData and WriteFails are played further down, where the request is served.
    default: break;
  }
  // Already framed, so it goes out through write_all(), alone or joined with raw bytes;
  // write_frame() would add a second header.
  const auto ready = framed(reply_bytes(w::Ready{}));
  std::visit(
      [&]<class R>(const R& r) {
        if constexpr (std::is_same_v<R, w::FilesRequest>) {
          write_frame(fd, reply_bytes(w::FilesReply{files_answer(r.request, root_)}));
          ::close(fd);
        } else if constexpr (std::is_same_v<R, w::ReadRequest>) {
          std::vector<std::uint8_t> out = ready;
          // Appended to the reply so that both leave in the same write; empty unless scripted.
          out.insert(out.end(), script.extra.begin(), script.extra.end());
          // Opened before Ready is sent, so that a failure can still be answered with Refused.
          const int file = ::open(under(root_, r.path).c_str(), O_RDONLY | O_CLOEXEC);
          if (file < 0) {
            write_frame(fd, reply_bytes(w::Refused{false, true, "no such file"}));
            ::close(fd);
            return;
          }
          write_all(fd, out.data(), out.size());
          std::uint8_t buf[16384];
          // File bytes follow Ready without frames, and closing the link marks their end. An
          // offset at or past the end of the file sends Ready and nothing more.
          off_t at = static_cast<off_t>(r.offset);
          for (;;) {
            const ssize_t n = ::pread(file, buf, sizeof buf, at);
            if (n <= 0 || !write_all(fd, buf, static_cast<std::size_t>(n))) break;
            at += n;
          }
          ::close(file);
          ::close(fd);
        } else if constexpr (std::is_same_v<R, w::WriteRequest>) {
          write_all(fd, ready.data(), ready.size());
          if (script.fault == Fault::WriteFails) {
            // Fails with the daemon's bytes still unread: on a Unix socket
            // the reset reaches the daemon only while input is left behind.
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 10'000);
            reset(fd);
            return;
          }
          // Without O_TRUNC, so bytes outside the written range stay and a write can continue at
          // an offset.
          const int file = ::open(under(root_, r.path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
          std::uint8_t buf[16384];
          off_t at = static_cast<off_t>(r.offset);
          // Ready has already gone out, so a file that cannot be opened is only noted here; the
          // loop still reads the input to its end.
          bool ok = file >= 0;
          for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            // A short write counts as a failure as well, and nothing is written after the first
            // one.
            if (ok && ::pwrite(file, buf, static_cast<std::size_t>(n), at) != n) ok = false;
            at += n;
          }
          // Synced before the link is closed, so a daemon that sees the orderly end finds the data
          // flushed.
          if (file >= 0 && ::fsync(file) != 0) ok = false;
          if (file >= 0) ::close(file);
          if (!ok) {
            reset(fd);
          } else {
            ::close(fd);
          }
        } else if constexpr (std::is_same_v<R, w::TunnelRequest>) {
          const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(r.port);
          ::inet_pton(AF_INET, r.host.c_str(), &a.sin_addr);
          // Connected before any reply, so a failure can be told as Refused; neither flag is set,
          // only the message.
          if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(out);
            write_frame(fd, reply_bytes(w::Refused{false, false, "connection refused"}));
            ::close(fd);
            return;
          }
          std::vector<std::uint8_t> first_bytes = ready;
          first_bytes.insert(first_bytes.end(), script.extra.begin(), script.extra.end());
          write_all(fd, first_bytes.data(), first_bytes.size());
          // One thread per direction, so neither side waits for the other to speak. The
          // descriptors are closed only after the join, since both relays use both of them.
          std::thread back([fd, out] { relay(out, fd); });
          relay(fd, out);
          back.join();
          ::close(out);
          ::close(fd);
        } else {
          if (shell_terminals) {
            // Closes fd itself, so this branch returns without closing it.
            serve_shell_terminal(fd, r, ready, framed(reply_bytes(w::Refused{false, false, "no terminal"})));
            return;
          }
          // Terminal: echo input, remember the frames, end with Exit 0 at Close.
          write_all(fd, ready.data(), ready.size());
          for (;;) {
            auto f = read_frame(fd);
            if (!f) break;
            auto frame = w::decode_terminal_frame(*f);
            if (!frame) break;
            {
              std::lock_guard lock(m_);
              // Kept before the echo goes out, so a test that has read the echo finds the frame.
              // Frames other than data and Close are kept and get no answer.
              frames_.push_back(*frame);
            }
            std::vector<std::uint8_t> out;
            if (auto* d = std::get_if<w::TerminalData>(&*frame)) {
              w::encode_terminal_frame_into(out, w::TerminalFrame(*d));
              if (!write_frame(fd, out)) break;
            } else if (std::holds_alternative<w::TerminalClose>(*frame)) {
              // The exchange clears the flag, so it holds for one Close only.
              if (terminal_closes_without_exit.exchange(false)) break;
              w::encode_terminal_frame_into(out, w::TerminalFrame(w::TerminalExit{0}));
              write_frame(fd, out);
              // A frame after Exit that the daemon must never read.
              out.clear();
              w::encode_terminal_frame_into(out, w::TerminalFrame(w::TerminalData{{'x'}}));
              write_frame(fd, out);
              break;
            }
          }
          ::close(fd);
        }
      },
      open->request);
}

}  // namespace kova_test
