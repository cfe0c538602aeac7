// The host side of clipboard sharing: which formats may travel, the read of
// the Mac clipboard for an offer (its files planned through the worker), the
// URI-list parser, the digest that recognises the host's own writes, the one
// clipboard writer of a session, and the blob streams that carry clipboard
// data and screenshots to the viewer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova/v1/chat.kova.fwd.hpp"
#include "kova/v1/session.kova.hpp"
#include "kova_rt/notify.hpp"
#include "kova_session/control/control_writer.hpp"
#include "kova_session/files/transfer.hpp"

namespace kova_session {

// One format of a clipboard, with its bytes.
struct ClipData {
  std::string mime;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const ClipData&, const ClipData&) = default;
};

}  // namespace kova_session

namespace kova_session::clip {

using ClipItem = ClipboardEntry;

// The most format data one clipboard read keeps, in all.
inline constexpr std::uint64_t kReadCap = 67'108'864;

// text/ types with FEATURE_CLIP_TEXT, image/ types with FEATURE_CLIP_IMAGE;
// byte-exact and case-sensitive.
bool is_supported_mime(const FeatureMap& features, std::string_view mime);

// BLAKE3 over each item's type and data, each behind its 8-byte big-endian
// length.
std::array<std::uint8_t, 32> digest_formats(std::span<const ClipItem> items);
// The same over the session's own clipboard records.
std::array<std::uint8_t, 32> digest_formats(std::span<const ClipData> items);

// The absolute paths of a text/uri-list, one at a time.
class UriListLines {
 public:
  explicit UriListLines(std::string_view text) : rest_(text) {}
  // The next file path, or none when the text is exhausted.
  std::optional<std::string> next_file_path();

 private:
  std::string_view rest_;
  bool done_ = false;
};

// The 16 hexadecimal digits of a listing reference taken at `unix_ns`.
std::string listing_ref_at(unsigned __int128 unix_ns);

struct ClipboardSnapshot {
  struct Files {
    std::string listing_ref;
    std::uint64_t total_bytes = 0;
    std::uint32_t count = 0;
    std::vector<std::string> paths;
  };
  std::vector<ClipItem> items;
  std::optional<Files> files;
};

// Reads the wanted formats of the Mac clipboard (at most 64 MiB in all) and,
// with a worker, the files of its text/uri-list.
boost::asio::awaitable<ClipboardSnapshot> read_host_clipboard(std::vector<std::string> wanted,
                                                              Desktop& host,
                                                              std::shared_ptr<FileWorker> worker);

// The latest-value channel between a session and its clipboard writer: only
// the newest set of formats handed over is written next.
struct ClipboardWriteChannel {
  std::mutex m;
  std::optional<std::vector<ClipItem>> value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  bool receiver_gone = false;
  kova_rt::Notify changed;
};

// The session's sending side; dropping it ends the writer after its write
// in progress.
class ClipboardWriteSender {
 public:
  explicit ClipboardWriteSender(std::shared_ptr<ClipboardWriteChannel> c) : c_(std::move(c)) {}
  ClipboardWriteSender(ClipboardWriteSender&&) noexcept = default;
  ClipboardWriteSender& operator=(ClipboardWriteSender&&) noexcept;
  ~ClipboardWriteSender();
  bool has_receiver() const;
  void send(std::vector<ClipItem> items);

 private:
  void release();
  std::shared_ptr<ClipboardWriteChannel> c_;
};

// Hands `items` to the session's writer without waiting; starts a writer on
// `executor` when there is none or the last one has ended.
void publish_clipboard_write(std::optional<ClipboardWriteSender>& slot, std::vector<ClipItem> items,
                             const DesktopUser& host, const boost::asio::any_io_executor& executor);

// The writer: writes the newest formats handed over to the desktop, one set
// at a time, until the sender is gone.
boost::asio::awaitable<void> run_clipboard_writer(std::shared_ptr<ClipboardWriteChannel> channel,
                                                  Desktop& host);
// The writer without a desktop: there is nothing to write to, so it ends at
// once (the next write starts another).
boost::asio::awaitable<void> end_clipboard_writer(std::shared_ptr<ClipboardWriteChannel> channel);

// Sends one clipboard format to the viewer; nothing is reported.
boost::asio::awaitable<void> run_blob_send(std::shared_ptr<SessionLink> link, std::string mime, SharedBytes data,
                                           std::uint64_t request);

// Takes the screenshot, queues its result, then sends the PNG as a blob.
boost::asio::awaitable<void> reply_screenshot(kova::v1::ScreenshotRequest request, Desktop& host,
                                              std::shared_ptr<SessionLink> link, OutboundSender outbound);
// The reply without a desktop: the result says there is no console user.
boost::asio::awaitable<void> refuse_screenshot(kova::v1::ScreenshotRequest request, OutboundSender outbound);

}  // namespace kova_session::clip

namespace kova_session::streams {

// A BLOB stream of exactly `data`, at send priority -6, then its finish.
boost::asio::awaitable<std::expected<void, FileIoError>> send_blob(SessionLink& link, std::string mime,
                                                                   std::span<const std::uint8_t> data,
                                                                   std::uint64_t request);

}  // namespace kova_session::streams

namespace kova_session {

// What a join or resume of a kept session leaves for the handshake's end.
struct PendingJoin {
  std::vector<kova::v1::ChatEntry> history;
  std::array<std::uint8_t, 16> handle{};
  bool resumed = false;
};

// Hands a resumed viewer that speaks chat its history once, and records the
// join. Nothing happens without a pending join.
void flush_pending(std::optional<PendingJoin>& pending, bool reattached, const FeatureMap& features,
                   OutboundSender& outbound, std::optional<ActivitySender>& activity);

}  // namespace kova_session
