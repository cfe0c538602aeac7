// The agent's one link to the service and the whole of its life on it:
// connect, introduce itself with Hello, prove its launch capability when
// challenged, then run the reader and writer tasks around the message loop
// until the link ends. The agent never reconnects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kova_agent/args.hpp"
#include "kova_agent/blocking.hpp"
#include "kova_agent/ipc_types.hpp"
#include "kova_agent/platform.hpp"
#include "kova_host/ipc/codec.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/mpsc.hpp"

namespace kova_agent {

// What the agent runs with, in the order the entry hands it over.
struct RunArgs {
  std::string socket_path;
  std::shared_ptr<AgentPlatform> platform;
  std::uint32_t uid = 0;
  std::optional<LaunchCapability> capability;
  ChildKind kind = ChildKind::Gui;
};

// Where the link runs: the runtime's executor (each task gets a strand of
// its own), its clock and its blocking threads. All must outlive run().
struct LinkEnv {
  boost::asio::any_io_executor executor;
  kova_rt::Clock* clock = nullptr;
  BlockingRunner* blocking = nullptr;
  std::uint64_t seed = 0;
};

// How long the writer may drain what is queued once the loop has ended.
inline constexpr auto kWriterDrain = std::chrono::seconds(1);

// The send buffer the agent asks for on its link: room for a good number of
// video frames, so that while the service reads, the senders and the writer
// keep writing instead of waiting to be woken every few frames.
inline constexpr int kLinkSendBuffer = 1 << 20;

// Raises `socket`'s send buffer to kLinkSendBuffer (never lowers it).
void size_send_buffer(kova_host::ipc::codec::Socket& socket);

// Success when the link ended or the loop chose to end; the failure's text
// when connecting or the handshake failed.
boost::asio::awaitable<std::expected<void, std::string>> run(RunArgs args, LinkEnv env);

// The tasks around the loop.
boost::asio::awaitable<void> reader_task(kova_host::ipc::codec::FrameReader reader,
                                         kova_rt::mpsc::Sender<ServiceMessage> incoming);
// Writes what is queued; with `direct` (from make_outgoing) the senders write
// to its socket themselves while nothing is queued.
boost::asio::awaitable<void> writer_task(kova_host::ipc::codec::FrameWriter writer,
                                         kova_rt::mpsc::Receiver<OutgoingItem> outgoing,
                                         std::shared_ptr<DirectWrite> direct);

}  // namespace kova_agent
