// The session's feature tasks as the daemon runs them: stream headers,
// clipboard blobs both ways, tunnels, files, terminal streams, display
// modes, host commands, screenshots and the cursor stream.
#pragma once

#include <memory>

#include "kova_session/files/transfer.hpp"
#include "kova_session/loop/session.hpp"
#include "kova_session/host/host_control.hpp"
#include "kova_session/streams/tunnel.hpp"

namespace kova_session {

class SessionTasksImpl final : public SessionTasks {
 public:
  struct Parts {
    std::shared_ptr<SessionLink> link;  // where the host's own streams open
    TunnelPolicy tunnel_policy;
    std::shared_ptr<TunnelConnector> tunnel_connector;  // none: "tunnel.unavailable"
    // Host control requests: the host they go to, where their notices go,
    // the permissions in force and the negotiated features.
    DesktopUser host;
    std::optional<OutboundSender> outbound;
    std::shared_ptr<PermissionCell> permissions;
    FeatureMap features;
    // Files and transfers: the console user's file worker (none: files
    // streams end at once), the session's bulk-transfer pacer and its
    // activity channel.
    std::shared_ptr<FileWorker> file_worker;
    std::shared_ptr<TransferPacer> pacer;
    std::optional<ActivitySender> activity;
    // The viewer's key, which lets its uploads come back on a later session,
    // and the clock that bounds the wait for them (must outlive the tasks).
    std::vector<std::uint8_t> viewer_key;
    kova_rt::Clock* clock = nullptr;
  };
  explicit SessionTasksImpl(Parts parts);

  // What every files task and FILE_DATA receiver of the session shares.
  const transfer::WorkContext& work_context() const { return work_; }

  // SessionTasks.
  boost::asio::awaitable<void> read_stream_open(std::unique_ptr<ControlRecv> recv, std::unique_ptr<ControlSend> send,
                                                InboxSender context, kova_rt::Clock& clock) override;
  boost::asio::awaitable<void> blob_receive(std::uint64_t request, std::string mime, std::uint64_t size,
                                            std::unique_ptr<ControlRecv> recv, InboxSender context) override;
  boost::asio::awaitable<void> tunnel_stream(kova::v1::TunnelConnect connect, LinkBiStream stream) override;
  boost::asio::awaitable<void> file_stream(kova::v1::StreamOpen header, LinkBiStream stream,
                                           InboxSender context) override;
  boost::asio::awaitable<void> terminal_stream(std::uint32_t terminal, KeptRegistry::StreamAttach attach,
                                               kova_rt::mpsc::Receiver<TerminalChunk> output,
                                               LinkBiStream stream) override;
  boost::asio::awaitable<void> display_mode(kova::v1::SetDisplayMode request, InboxSender context) override;
  boost::asio::awaitable<void> command(kova::v1::HostCommand command, InboxSender context) override;
  boost::asio::awaitable<void> screenshot(kova::v1::ScreenshotRequest request, OutboundSender outbound) override;
  boost::asio::awaitable<void> clipboard_read(std::vector<std::string> types, bool files,
                                              InboxSender context) override;
  boost::asio::awaitable<void> clipboard_write(std::vector<ClipData> formats) override;
  boost::asio::awaitable<void> blob_send(std::uint64_t request, std::string mime,
                                         std::vector<std::uint8_t> bytes) override;
  boost::asio::awaitable<void> cursor_stream(kova_rt::mpsc::Receiver<host_event::CursorShape> shapes) override;
  void end_transfers() override;

 private:
  Parts parts_;
  // Display modes and host commands run one at a time.
  std::shared_ptr<HostControlLock> control_lock_;
  transfer::WorkContext work_;
  // The sending side of the session's clipboard writer, made by the first
  // clipboard write.
  struct ClipWriterSlot;
  std::shared_ptr<ClipWriterSlot> clip_writer_;
};

}  // namespace kova_session
