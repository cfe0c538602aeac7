// The host's clipboard as the agent moves it (module
// `kova_host_macos::clipboard`): contents travel as MIME-typed byte strings,
// the pasteboard holds them under its own type names.
//
// `Pasteboard` is the system facility (the general pasteboard and its change
// count); `Clipboard` is the agent's logic over it: reading one type, writing
// what a viewer sent (always with the remote-clip marker, so the watch can
// tell a viewer's contents from the machine's own copies) and the change
// watch. Linux stand-ins: in memory, and the X11 CLIPBOARD selection
// (linux/x11_pasteboard.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova_host_macos/platform_error.hpp"
#include "kova_rt/expected.hpp"

namespace kova_host_macos::clipboard {

using Bytes = std::vector<std::uint8_t>;

struct TypeRow {
  std::string_view mime;
  std::string_view pasteboard_type;
};

// The MIME types the agent moves, each with its pasteboard type, in order.
inline constexpr std::array<TypeRow, 4> type_table{{
    {"text/plain", "public.utf8-plain-text"},
    {"text/html", "public.html"},
    {"image/png", "public.png"},
    {"image/tiff", "public.tiff"},
}};

// File lists: one pasteboard item per file, its URL under this type.
inline constexpr std::string_view kUriListMime = "text/uri-list";
inline constexpr std::string_view kFileUrlType = "public.file-url";
// Added to every write of the agent.
inline constexpr std::string_view kMarkerType = "io.orvane.kova.host.remote-clip";

// The pasteboard type of `mime` (parameters after ";" ignored, Unicode white
// space trimmed, ASCII case ignored); none for types outside the table.
[[nodiscard]] std::optional<std::string_view> mime_to_pasteboard_type(std::string_view mime);

// One item of a write: its types with their data.
struct PasteboardItem {
  std::vector<std::pair<std::string, Bytes>> entries;
  bool operator==(const PasteboardItem&) const = default;
};

// The types of `items` without repeats, in item and entry order.
[[nodiscard]] std::vector<std::string> item_types(std::span<const PasteboardItem> items);
// The "public.file-url" string of every item that has one, in item order.
[[nodiscard]] std::vector<std::string> item_file_urls(std::span<const PasteboardItem> items);

// The general pasteboard. Calls may come from any thread; the `Clipboard`
// serialises its own use, implementations guard themselves against the
// system's events.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Raised by every change of owner or contents (clear_contents included).
  virtual std::int64_t change_count() = 0;
  // The types on offer, in the pasteboard's order.
  virtual std::vector<std::string> types() = 0;
  // The "public.file-url" string of every item that has one, in item order.
  virtual std::vector<std::string> item_file_urls() = 0;
  // The data of `type`; none when it is not on offer or cannot be read.
  virtual std::optional<Bytes> data_for_type(std::string_view type) = 0;
  // Empties the pasteboard and takes it over; the change count rises.
  virtual void clear_contents() = 0;
  // Sets `type` on the first item (made when there is none). False: refused.
  virtual bool set_data(std::string_view type, std::span<const std::uint8_t> data) = 0;
  // Appends items. False: refused.
  virtual bool write_objects(std::vector<PasteboardItem> items) = 0;
};

// The path of a URL as NSURL reads it (scheme required, authority skipped,
// percent escapes decoded, one trailing slash dropped); none when the text is
// not a URL or has no path.
[[nodiscard]] std::optional<std::string> url_path(std::string_view url);
// NSURL fileURLWithPath: absoluteString: "file://" and the path with the
// characters a URL path cannot hold percent-encoded (a relative path is
// taken from the working directory; an existing directory gets a "/").
[[nodiscard]] std::string file_url_string(std::string_view path);
// The paths of a "text/uri-list" a viewer sent: the bytes as UTF-8 (invalid
// sequences replaced), lines at LF, each trimmed; every line starting with
// "file://" gives the rest of it, as it is.
[[nodiscard]] std::vector<std::string> uri_list_paths(std::span<const std::uint8_t> bytes);
// The paths of the pasteboard's file items (items whose URL has no path are
// skipped), in item order.
[[nodiscard]] std::vector<std::string> file_paths(Pasteboard& pasteboard);

// One (MIME type, bytes) pair of a write, borrowed for the call.
struct ItemView {
  std::string_view mime;
  std::span<const std::uint8_t> data;
};

// The agent's clipboard: the pasteboard, the last known change count, and one
// mutex over both.
class Clipboard {
 public:
  // The change count is read now: contents already there are not announced
  // until the clipboard changes.
  explicit Clipboard(std::shared_ptr<Pasteboard> pasteboard);

  // The bytes of `mime`; "no {} on the clipboard" when absent. Waits for the
  // mutex.
  [[nodiscard]] std::expected<Bytes, AgentError> read(std::string_view mime);
  // Writes a viewer's contents with the marker; empty bytes, or "pasteboard
  // refused the data". Waits for the mutex.
  [[nodiscard]] std::expected<Bytes, AgentError> write(std::span<const ItemView> items);
  // The change watch: skips when a read or write holds the mutex, when the
  // count did not change, or when the marker says a viewer wrote the
  // contents; otherwise calls `send` (under the mutex) with the MIME types on
  // offer, also when there are none.
  void watch(const std::function<void(std::vector<std::string>)>& send);

  Pasteboard& pasteboard() { return *pasteboard_; }

 private:
  std::mutex mu_;
  std::shared_ptr<Pasteboard> pasteboard_;
  std::int64_t last_change_ = 0;
};

// The in-memory pasteboard: NSPasteboard's rules without a system behind it.
// `copy_from_elsewhere` stands for another application's copy.
class MemoryPasteboard final : public Pasteboard {
 public:
  // Another application replaces the contents.
  void copy_from_elsewhere(std::vector<PasteboardItem> items);
  // The items held now.
  std::vector<PasteboardItem> items();
  // Makes every following set_data / write_objects fail (or succeed again).
  void refuse_writes(bool refuse);

  std::int64_t change_count() override;
  std::vector<std::string> types() override;
  std::vector<std::string> item_file_urls() override;
  std::optional<Bytes> data_for_type(std::string_view type) override;
  void clear_contents() override;
  bool set_data(std::string_view type, std::span<const std::uint8_t> data) override;
  bool write_objects(std::vector<PasteboardItem> items) override;

 private:
  std::mutex mu_;
  std::vector<PasteboardItem> items_;
  std::int64_t count_ = 0;
  bool refuse_ = false;
};

}  // namespace kova_host_macos::clipboard
