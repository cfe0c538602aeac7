// A scripted kova-agent on the real child IPC: it does the child handshake,
// takes and releases the console lease, reports its permissions and display
// layout on a grant, answers StartStream with StreamStarted and then sends
// VideoFrames at a set rate, answers Requests and leaves on Exit. Faults make
// it misbehave the ways a real agent might.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova_host/ipc/auth.hpp"
#include "kova_host/ipc/codec.hpp"
#include "kova_rt/clock.hpp"
#include "kova_wire/compact/ipc_messages.hpp"

namespace kova_test {

namespace ipcmsg = kova_wire::compact::ipc;

struct FakeAgentScript {
  bool screen_recording = true;
  bool accessibility = true;
  std::optional<bool> microphone;
  // Sent as DisplaysChanged on every grant (an encoded kova.v1 DisplayLayout).
  std::vector<std::uint8_t> layout;
  // The stream the agent announces in StreamStarted.
  std::int32_t codec = 1;
  std::int32_t chroma = 1;
  std::uint32_t bit_depth = 8;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  // VideoFrames of each started stream: one per interval, of this size.
  std::chrono::milliseconds frame_interval{33};
  std::size_t frame_bytes = 256;
  // The answer to a Request; by default an empty success.
  std::function<std::expected<std::vector<std::uint8_t>, std::string>(const ipcmsg::AgentRequest&)> answer;
};

struct FakeAgentFaults {
  bool ignore_revokes = false;  // keeps the lease and never answers LeaseRevoked
  bool stale_lease = false;     // output carries the lease before the current one
  bool stale_epoch = false;     // output carries the epoch before the stream's
  std::optional<std::uint8_t> foreign_stream;  // also reports a start of this stream id
  bool silent = false;          // after admission says nothing at all
};

class FakeAgent {
 public:
  FakeAgent(kova_host::ipc::codec::IpcFramed link, kova_rt::Clock& clock, FakeAgentScript script = {},
            FakeAgentFaults faults = {});
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  // The child's handshake with `hello` (its pid and kind filled by the caller).
  boost::asio::awaitable<std::expected<void, std::string>> handshake(
      const ipcmsg::Hello& hello, const std::optional<kova_host::ipc::auth::LaunchCapability>& capability);

  // Serves the daemon until Exit or the end of the link; returns why it ended:
  // "exit" or the codec error's text.
  boost::asio::awaitable<std::string> run();

  // Sends one message of the test's own (for faults the script lacks).
  void send(ipcmsg::AgentMessage message);

  // What the agent has seen and holds, for the test.
  std::vector<ipcmsg::ServiceMessage> received() const;
  std::optional<std::uint64_t> lease() const;
  std::size_t frames_sent() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::optional<kova_host::ipc::codec::IpcFramed> link_;
};

}  // namespace kova_test
