/*
 * Serves scripted sockets from one thread that owns the connections and their unsent output. Other
 * threads reach it through post(), which queues a closure under m_ and writes to an eventfd to
 * wake poll(). Bytes read go through a FrameReader; a decoded request is recorded, then answer()
 * picks the next scripted answer or the default, and flush() sends the framed reply as far as the
 * socket takes it. Scripts, hello, snapshot, scheduler and recorded requests are shared with the
 * test under m_.
 */
#include "kova_test/fake_daemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kova_wire/local/frame.hpp"

namespace kova_test {

namespace lv1 = kova::local::v1;

struct FakeDaemon::Conn {
  int id = 0;
  int fd = -1;
  kova_wire::local::FrameReader reader{kova_wire::local::kFrameLimit};
  // Bytes the socket has not taken yet; while there are some, run() also polls for POLLOUT.
  std::string out;
};

namespace {

std::string framed(const lv1::LocalFrame& frame) {
  return *kova_wire::local::frame_bytes(frame.encode(kova_wire::Profile::Preserving), 1u << 24);
}

// Adds the flag to those already set. One thread serves every connection, so a blocking send or
// recv would stall the others.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

FakeDaemon::FakeDaemon() {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  hello_.set_major_(1);
  hello_.set_daemon_boot_id(std::string(16, '\x42'));
  snapshot_.set_daemon_boot_id(std::string(16, '\x42'));
  thread_ = std::thread([this] { run(); });
}

FakeDaemon::~FakeDaemon() {
  // The flag is set before the wake-up, so the loop sees it once poll() returns. After the join no
  // other thread uses conns_ or listener_, and they can be closed without a lock.
  stopping_ = true;
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  for (auto& [id, c] : conns_) ::close(c->fd);
  if (listener_ >= 0) {
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  ::close(wake_fd_);
}

bool FakeDaemon::listen(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return false;
  }
  path_ = path;
  // Set on the daemon thread because run() reads listener_ without a lock. A client may connect
  // before that; it waits in the backlog.
  post([this, fd] { listener_ = fd; });
  return true;
}

void FakeDaemon::serve(int fd) {
  set_nonblocking(fd);
  post([this, fd] {
    auto c = std::make_unique<Conn>();
    c->id = next_conn_++;
    c->fd = fd;
    ++accepted_;
    ++open_;
    conns_.emplace(c->id, std::move(c));
  });
}

void FakeDaemon::set_scheduler(Scheduler s) {
  std::lock_guard lock(m_);
  scheduler_ = std::move(s);
}

void FakeDaemon::script(CallCase call, Answer answer) {
  std::lock_guard lock(m_);
  scripts_[call].push_back(std::move(answer));
}

void FakeDaemon::set_hello(lv1::LocalHelloResult hello) {
  std::lock_guard lock(m_);
  hello_ = std::move(hello);
}

void FakeDaemon::set_snapshot(lv1::LocalSnapshot snapshot) {
  std::lock_guard lock(m_);
  snapshot_ = std::move(snapshot);
}

void FakeDaemon::push_event(lv1::LocalEvent event) {
  lv1::LocalFrame frame;
  frame.set_event(std::move(event));
  push_raw(framed(frame));
}

void FakeDaemon::push_response(lv1::LocalResponse response) {
  lv1::LocalFrame frame;
  frame.set_response(std::move(response));
  push_raw(framed(frame));
}

void FakeDaemon::push_raw(std::string bytes) {
  // Goes to the connections open when the closure runs. Closures run in posting order, so serve()
  // followed by a push reaches the new connection.
  post([this, bytes = std::move(bytes)] { send_all(bytes); });
}

void FakeDaemon::close_all() {
  post([this] {
    // Only shuts down: drop() would erase from the map being walked. The next recv sees the end,
    // and read_from() then drops the connection.
    for (auto& [id, c] : conns_) {
      ::shutdown(c->fd, SHUT_RDWR);
    }
  });
}

std::vector<lv1::LocalRequest> FakeDaemon::requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

bool FakeDaemon::wait_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void FakeDaemon::post(std::function<void()> fn) {
  {
    std::lock_guard lock(m_);
    // Queued before the write: run() clears the eventfd first and takes the queue second, so a
    // closure posted in between is not lost.
    posted_.push_back(std::move(fn));
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void FakeDaemon::run() {
  std::vector<pollfd> fds;
  // Parallel to fds: 0 stands for the eventfd, -1 for the listener, and connection ids start at 1.
  std::vector<int> ids;
  while (!stopping_) {
    fds.clear();
    ids.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    ids.push_back(0);
    if (listener_ >= 0) {
      fds.push_back({listener_, POLLIN, 0});
      ids.push_back(-1);
    }
    for (auto& [id, c] : conns_) {
      fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
      ids.push_back(id);
    }
    // After EINTR the loop below does nothing, since each revents was pushed as 0.
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      if (ids[i] == 0) {
        std::uint64_t n;
        (void)!::read(wake_fd_, &n, sizeof n);
        std::vector<std::function<void()>> work;
        {
          std::lock_guard lock(m_);
          // Taken out in one go so that the closures run without m_ held and other threads can go
          // on posting.
          work.swap(posted_);
        }
        for (auto& fn : work) fn();
      } else if (ids[i] == -1) {
        accept_one();
      } else if (auto it = conns_.find(ids[i]); it != conns_.end()) {
        // Found by id because a closure run earlier in this pass may have dropped the connection.
        Conn& c = *it->second;
        if (fds[i].revents & POLLOUT) flush(c);
        // flush() may have dropped c, so the map is asked again before c is used.
        if (conns_.count(ids[i]) && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) read_from(c);
      }
    }
  }
}

void FakeDaemon::accept_one() {
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  auto c = std::make_unique<Conn>();
  c->id = next_conn_++;
  c->fd = fd;
  ++accepted_;
  ++open_;
  conns_.emplace(c->id, std::move(c));
}

void FakeDaemon::read_from(Conn& c) {
  char buf[65536];
  const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    drop(c);
    return;
  }
  c.reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  // Kept because answer() may destroy c. One recv can hold several frames, so the loop runs until
  // the reader has no complete one left.
  const int id = c.id;
  for (;;) {
    auto payload = c.reader.next();
    if (!payload) {
      drop(c);
      return;
    }
    if (!*payload) return;
    auto frame = lv1::LocalFrame::decode(**payload, kova_wire::Profile::Preserving);
    if (!frame || !frame->has_request()) continue;
    if (recording_) {
      {
        // Recorded before it is answered, so a test that holds the answer finds the request in
        // requests().
        std::lock_guard lock(m_);
        requests_.push_back(frame->request());
      }
      cv_.notify_all();
    }
    answer(c, frame->request());
    if (!conns_.count(id)) return;  // the script closed it
  }
}

lv1::LocalResponse FakeDaemon::default_answer(const lv1::LocalRequest& request) {
  lv1::LocalResponse r;
  // Takes m_ itself, so answer() must have released it before calling.
  std::lock_guard lock(m_);
  switch (request.call_case()) {
    case CallCase::kHello:
      r.set_hello(hello_);
      break;
    case CallCase::kSubscribe:
    case CallCase::kGetSnapshot:
      r.set_snapshot(snapshot_);
      break;
    default:
      r.mutable_mutation();
      break;
  }
  return r;
}

void FakeDaemon::answer(Conn& c, const lv1::LocalRequest& request) {
  Answer a;
  Scheduler scheduler;
  {
    std::lock_guard lock(m_);
    auto it = scripts_.find(request.call_case());
    if (it != scripts_.end() && !it->second.empty()) {
      a = std::move(it->second.front());
      it->second.pop_front();
    }
    scheduler = scheduler_;
  }
  std::string bytes;
  switch (a.kind) {
    case Answer::Kind::Silent:
      return;
    case Answer::Kind::Close:
      drop(c);
      return;
    case Answer::Kind::Garbage:
      bytes = std::string("\x00\x00\x00\x03\xff\xff\xff", 7);
      break;
    case Answer::Kind::Oversize:
      // 0x00011170 is 65,536 + 4,464 = 70,000; no body follows. The explicit length keeps the zero
      // bytes in the string.
      bytes = std::string("\x00\x01\x11\x70", 4);
      break;
    case Answer::Kind::Respond: {
      lv1::LocalResponse response = a.response ? *a.response : default_answer(request);
      // Overwrites the id of a scripted response too, so that it matches this request.
      response.set_id(request.id());
      lv1::LocalFrame frame;
      frame.set_response(std::move(response));
      bytes = framed(frame);
      break;
    }
  }
  // Without a scheduler a delay is ignored and the bytes go out at once. The callback holds the
  // id, not c, which may be gone by then, and `this`, so it must not fire after the daemon is
  // destroyed.
  if (a.delay.count() > 0 && scheduler) {
    const int id = c.id;
    scheduler(a.delay, [this, id, bytes = std::move(bytes)] {
      post([this, id, bytes] { send_to(id, bytes); });
    });
    return;
  }
  c.out += bytes;
  flush(c);
}

void FakeDaemon::send_to(int conn_id, std::string bytes) {
  auto it = conns_.find(conn_id);
  if (it == conns_.end()) return;
  it->second->out += bytes;
  flush(*it->second);
}

void FakeDaemon::send_all(const std::string& bytes) {
  // Ids are copied first because send_to() may drop a connection and change conns_.
  std::vector<int> ids;
  for (auto& [id, c] : conns_) ids.push_back(id);
  for (int id : ids) send_to(id, bytes);
}

void FakeDaemon::flush(Conn& c) {
  while (!c.out.empty()) {
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The rest stays in out until poll() reports the socket writable.
      if (errno == EAGAIN) return;
      drop(c);
      return;
    }
    c.out.erase(0, static_cast<std::size_t>(n));
  }
}

// Destroys c, so callers must not touch it afterwards.
void FakeDaemon::drop(Conn& c) {
  ::close(c.fd);
  --open_;
  conns_.erase(c.id);
}

}  // namespace kova_test
