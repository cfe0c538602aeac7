// The service's end of the agent's link, scripted by the test: a listening
// Unix socket in a temporary folder, one accepted connection at a time,
// framed with the shared codec.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kova_host/ipc/codec.hpp"
#include "kova_rt/runtime.hpp"

namespace kova_agent::testing {

namespace codec = kova_host::ipc::codec;
namespace ipc = kova_wire::compact::ipc;

class FakeService {
 public:
  explicit FakeService(kova_rt::Runtime& rt) : acceptor_(rt.executor()) {
    char tmpl[] = "/tmp/kova-agent-svc-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/ipc.sock";
    acceptor_.open();
    acceptor_.bind(boost::asio::local::stream_protocol::endpoint(path_));
    acceptor_.listen();
  }
  ~FakeService() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    std::filesystem::remove_all(dir_);
  }

  const std::string& path() const { return path_; }

  boost::asio::awaitable<codec::IpcFramed> accept() {
    auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
    co_return codec::IpcFramed(std::move(socket), codec::kMaxFrameBeforeAuth);
  }

 private:
  std::string dir_;
  std::string path_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
};

// Messages holding fixed byte arrays are built outside coroutines (g++ 12
// cannot copy such a temporary into a coroutine frame).
inline ipc::ServiceMessage accepted() { return ipc::Accepted{}; }
inline ipc::ServiceMessage challenge(const std::array<std::uint8_t, 32>& nonce = {}) { return ipc::Challenge{nonce}; }
inline std::vector<ipc::ServiceMessage> accepted_then(ipc::ServiceMessage next) {
  std::vector<ipc::ServiceMessage> v;
  v.push_back(accepted());
  v.push_back(std::move(next));
  return v;
}
inline std::vector<ipc::ServiceMessage> one(ipc::ServiceMessage m) {
  std::vector<ipc::ServiceMessage> v;
  v.push_back(std::move(m));
  return v;
}

// Several service messages as one write, so that they reach the agent in one read.
inline boost::asio::awaitable<void> write_together(codec::IpcFramed& link, const std::vector<ipc::ServiceMessage>& ms) {
  std::vector<std::uint8_t> bytes;
  for (const auto& m : ms) {
    const auto payload = ipc::encode_service_message(m);
    for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<std::uint8_t>(payload.size() >> (8 * i)));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
  }
  // The agent may close before it has read everything (an oversize header).
  boost::system::error_code ec;
  co_await boost::asio::async_write(link.socket(), boost::asio::buffer(bytes),
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace kova_agent::testing
