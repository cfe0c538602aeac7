// The agent's requests on hostile input: the first byte picks the request
// (clipboard read or write, host command, display mode, permission), the rest
// is its payload as a viewer or the service could send it. The clipboard is
// the in-memory pasteboard (so writes and reads meet), the other ports are
// scripted and touch nothing. Beside the requests, the clipboard's own text
// handling (MIME types, URL paths, uri-lists) takes the same bytes. Nothing
// may crash, leak or hang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kova_agent/mac_platform.hpp"
#include "kova_host_macos/clipboard.hpp"
#include "kova_host_macos/permission_requests.hpp"
#include "kova_test/fake_display.hpp"

namespace {

using namespace kova_agent;
namespace ipc = kova_wire::compact::ipc;
namespace clip = kova_host_macos::clipboard;
namespace perm = kova_host_macos::permission_requests;

class QuietPermissions final : public perm::RequestPort {
 public:
  bool screen_capture_preflight() override { return false; }
  bool request_screen_capture() override { return false; }
  bool accessibility_trusted(bool) override { return true; }
  perm::MicrophoneStatus microphone_status() override { return perm::MicrophoneStatus::Denied; }
  void request_microphone() override {}
};

class QuietOpener final : public perm::PaneOpener {
 public:
  std::expected<void, std::string> open(std::string_view) override { return {}; }
};

MacPlatform& platform() {
  static MacPlatform* p = [] {
    auto displays = std::make_shared<kova_test::FakeDisplayPort>();
    kova_host_macos::display::SystemMode mode{1280, 720, 1280, 60, 1};
    displays->set_displays(std::vector{kova_test::FakeDisplayPort::Display{
        kova_host_macos::display::SystemDisplay{1, 0, 0, 1280, 720, true}, mode, {mode}, 0}});
    MacPorts ports;
    ports.pasteboard = std::make_shared<clip::MemoryPasteboard>();
    ports.permission_requests = std::make_shared<QuietPermissions>();
    ports.pane_opener = std::make_shared<QuietOpener>();
    ports.displays = displays;
    ports.host.lock_shortcut = []() -> std::expected<void, AgentError> { return {}; };
    ports.host.post_text = [](const std::string&) -> std::expected<void, AgentError> { return {}; };
    ports.host.power_action = [](std::int32_t, std::uint32_t) -> std::expected<void, AgentError> {
      return std::unexpected(AgentError::unsupported("no power action"));
    };
    ports.host.screen_locked = [] { return true; };
    return new MacPlatform(nullptr, 501, std::nullopt, std::string(), std::move(ports));
  }();
  return *p;
}

// Items of a write: pieces separated by 0x00, alternately MIME type and data.
std::vector<ipc::ClipboardItem> items_of(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> pieces(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(static_cast<char>(data[i]));
    }
  }
  std::vector<ipc::ClipboardItem> items;
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2)
    items.push_back(ipc::ClipboardItem{pieces[i], Bytes(pieces[i + 1].begin(), pieces[i + 1].end())});
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::span<const std::uint8_t> rest(data + 1, size - 1);

  (void)clip::mime_to_pasteboard_type(text);
  (void)clip::url_path(text);
  for (const std::string& path : clip::uri_list_paths(rest)) (void)clip::url_path(path);

  MacPlatform& p = platform();
  std::expected<Bytes, AgentError> r;
  switch (data[0] % 6) {
    case 0: r = p.request(AgentTask{ipc::ReadClipboard{std::string(text)}}); break;
    case 1: {
      r = p.request(AgentTask{ipc::WriteClipboard{items_of(rest.data(), rest.size())}});
      for (const auto& row : clip::type_table) (void)p.request(AgentTask{ipc::ReadClipboard{std::string(row.mime)}});
      (void)p.request(AgentTask{ipc::ReadClipboard{"text/uri-list"}});
      break;
    }
    case 2: r = p.request(AgentTask{ipc::HostCommand{Bytes(rest.begin(), rest.end())}}); break;
    case 3: r = p.request(AgentTask{ipc::SetDisplayMode{Bytes(rest.begin(), rest.end())}}); break;
    case 4: {
      std::int32_t v = 0;
      for (std::size_t i = 0; i < rest.size() && i < 4; ++i) v = static_cast<std::int32_t>((v << 8) | rest[i]);
      r = p.request(AgentTask{ipc::RequestOsPermission{v}});
      break;
    }
    default: r = p.request(AgentTask{ipc::SystemAudio{(rest.empty() ? 0 : rest[0]) != 0}}); break;
  }
  (void)r;
  return 0;
}
