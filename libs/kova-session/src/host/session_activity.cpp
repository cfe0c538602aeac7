#include "kova_session/host/session_activity.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "kova/v1/auth.kova.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/task.hpp"
#include "kova_trust/records/audit.hpp"

namespace kova_session {
namespace {

constexpr kova_rt::log::Logger kSessionActivityLog("kova_host::net::watch");

std::string_view purpose_name(std::int32_t v) {
  switch (v) {
    case 1: return "Desktop";
    case 2: return "Files";
    case 3: return "Terminal";
    case 4: return "Tunnel";
    case 5: return "Companion";
    default: return "Unspecified";
  }
}

std::string_view method_name(std::int32_t v) {
  switch (v) {
    case 1: return "Approval";
    case 2: return "Password";
    case 3: return "OneTimeCode";
    case 4: return "DeviceGrant";
    case 5: return "OrgPolicy";
    default: return "Unspecified";
  }
}

std::string_view call_text(std::int32_t v) {
  switch (v) {
    case 2: return "viewer is calling";
    case 3: return "ringing the viewer";
    case 4: return "call started";
    default: return "call ended";
  }
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// A session id or handle as one hex word.
std::string key_debug(const SessionKey& k) { return hex(k); }

std::string permissions_debug(const Permissions& p) {
  return fmt::format(
      "Permissions {{ view: {}, control: {}, clipboard: {}, files: {}, audio: {}, microphone: {}, terminal: {}, "
      "tunnel: {}, power: {}, privacy: {}, record: {} }}",
      p.view, p.control, p.clipboard, p.files, p.audio, p.microphone, p.terminal, p.tunnel, p.power, p.privacy,
      p.record);
}

class ActivityTask {
 public:
  explicit ActivityTask(ActivityContext c) : c_(std::move(c)) {}

  void handle(const SessionActivity& a) {
    kSessionActivityLog.info("session event", kova_rt::log::kv("event", debug_form(a)));
    std::visit([this](const auto& v) { on(v); }, a);
  }

 private:
  void audit(std::string_view kind, std::string_view text) {
    if (c_.audit) kova_trust::audit::append_audit_record(*c_.audit, kind, text, c_.session_id, c_.console_uid);
  }

  void on(const activity::Authenticated& a) {
    viewer_name_ = a.viewer_name;
    const char* suffix = a.reattached ? ", reattached without a prompt" : a.resumed ? ", resumed" : "";
    audit("session.start", fmt::format("{} ({}) for {} by {}{}, permissions {}", viewer_name_,
                                       fingerprint_hex(c_.fingerprint), purpose_name(a.purpose),
                                       method_name(a.method), suffix, permission_names(a.permissions)));
    if (a.reattached) audit("session.reattach", fmt::format("{} rejoined its session", viewer_name_));
    c_.sessions->update_summary(c_.session_id, [&](kova::local::v1::SessionSummary& s) {
      s.set_viewer_name(a.viewer_name);
      s.set_permissions(to_message(a.permissions));
      s.set_purpose(static_cast<kova::v1::SessionPurpose>(a.purpose));
    });
  }

  void on(const activity::Joined& a) {
    audit("session.join", a.resumed ? "joined a kept session" : "started a session");
    const auto uid = c_.sessions->contains(c_.session_id);
    if (!uid) return;
    if (auto previous = c_.sessions->record_kova_owner(a.handle, *uid); previous && c_.sessions->hub()) {
      kova::local::v1::LocalEvent change;
      change.set_kova_session_removed(std::string(a.handle.begin(), a.handle.end()));
      c_.sessions->hub()->deliver(change, *previous);
    }
    c_.sessions->update_summary(c_.session_id, [&](kova::local::v1::SessionSummary& s) {
      s.set_kova_session(std::string(a.handle.begin(), a.handle.end()));
    });
  }

  void on(const activity::Call& a) {
    audit("session.voice", call_text(a.state));
    c_.sessions->update_summary(c_.session_id, [&](kova::local::v1::SessionSummary& s) {
      s.set_call(static_cast<kova::local::v1::CallState>(a.state));
    });
  }

  void on(const activity::Chat& a) {
    const auto wall = c_.clock ? c_.clock->wall_now() : std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
    c_.sessions->post_chat(c_.session_id, a.text, true, ms < 0 ? 0 : ms);
  }

  void on(const activity::PermissionsChanged& a) {
    audit("session.permissions", fmt::format("{}: {}", viewer_name_, permission_names(a.permissions)));
    c_.sessions->update_summary(c_.session_id, [&](kova::local::v1::SessionSummary& s) {
      s.set_permissions(to_message(a.permissions));
    });
  }

  void on(const activity::Recording& a) {
    audit("session.recording", a.started ? "viewer started recording" : "viewer stopped recording");
    if (!c_.notice_hub) return;
    kova::v1::LocalizedText text;
    text.set_code(a.started ? "session.recording" : "session.recording_stopped");
    text.set_fallback(a.started ? fmt::format("{} is recording this session", viewer_name_)
                                : fmt::format("{} stopped recording", viewer_name_));
    kova::local::v1::LocalEvent change;
    change.set_notice(std::move(text));
    c_.notice_hub->deliver(change, c_.console_uid);
  }

  void on(const activity::VoiceRequest&) {
    audit("session.voice", "call requested");
    if (!c_.approver || !c_.control) {
      if (c_.control) (void)c_.control->try_send(CommandAnswerVoice{false});
      return;
    }
    approvals_.push_back(record_call_answer(c_.approver, fmt::format("{} \u2014 voice call", viewer_name_),
                                            c_.session_id, c_.console_uid, c_.audit, *c_.control));
  }

  void on(const activity::FileTransfer& a) {
    if (!a.failure.empty()) {
      audit("session.files", fmt::format("failed to {} {} files, {} bytes: {}", a.upload ? "receive" : "send", a.files,
                                         a.bytes, a.failure));
      return;
    }
    audit("session.files", fmt::format("{} {} files, {} bytes", a.upload ? "received" : "sent", a.files, a.bytes));
  }

  void on(const activity::Closed& a) { audit("session.end", a.reason); }

 public:
  // Voice approvals started by the last activity, for the task to spawn.
  std::vector<boost::asio::awaitable<void>> approvals_;

 private:
  ActivityContext c_;
  std::string viewer_name_;
};

}  // namespace

std::string fingerprint_hex(const std::array<std::uint8_t, 10>& fingerprint) { return hex(fingerprint); }

std::string permission_names(const Permissions& p) {
  const std::pair<bool, const char*> flags[] = {
      {p.view, "view"},       {p.control, "control"},       {p.clipboard, "clipboard"}, {p.files, "files"},
      {p.audio, "audio"},     {p.microphone, "microphone"}, {p.terminal, "terminal"},   {p.tunnel, "tunnel"},
      {p.power, "power"},     {p.privacy, "privacy"},       {p.record, "record"},
  };
  std::string out;
  for (const auto& [on, name] : flags) {
    if (!on) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out.empty() ? "none" : out;
}

std::string debug_form(const SessionActivity& activity) {
  struct V {
    std::string operator()(const activity::Authenticated& a) const {
      return fmt::format(
          "Authenticated {{ session_id: {}, viewer_id: {}, viewer_name: {}, method: {}, permissions: {}, resumed: {}, "
          "purpose: {}, reattached: {} }}",
          key_debug(a.session_id), a.viewer_id ? "Some(" + debug_quoted(*a.viewer_id) + ")" : std::string("None"),
          debug_quoted(a.viewer_name), method_name(a.method), permissions_debug(a.permissions), a.resumed,
          purpose_name(a.purpose), a.reattached);
    }
    std::string operator()(const activity::Joined& a) const {
      return fmt::format("Joined {{ handle: {}, resumed: {}, reattached: {} }}", key_debug(a.handle), a.resumed,
                         a.reattached);
    }
    std::string operator()(const activity::Call& a) const { return fmt::format("Call({})", a.state); }
    std::string operator()(const activity::Chat& a) const { return fmt::format("Chat({})", debug_quoted(a.text)); }
    std::string operator()(const activity::PermissionsChanged& a) const {
      return fmt::format("Permissions({})", permissions_debug(a.permissions));
    }
    std::string operator()(const activity::Recording& a) const { return fmt::format("Recording({})", a.started); }
    std::string operator()(const activity::VoiceRequest&) const { return "VoiceRequest"; }
    std::string operator()(const activity::FileTransfer& a) const {
      if (!a.failure.empty()) {
        return fmt::format("FileTransfer {{ upload: {}, files: {}, bytes: {}, failure: {} }}", a.upload, a.files,
                           a.bytes, debug_quoted(a.failure));
      }
      return fmt::format("FileTransfer {{ upload: {}, files: {}, bytes: {} }}", a.upload, a.files, a.bytes);
    }
    std::string operator()(const activity::Closed& a) const {
      return fmt::format("Closed {{ reason: {} }}", debug_quoted(a.reason));
    }
  };
  return std::visit(V{}, activity);
}

boost::asio::awaitable<void> run_activity_task(ActivityContext context, ActivityReceiver activities) {
  auto ex = co_await boost::asio::this_coro::executor;
  ActivityTask task(std::move(context));
  for (;;) {
    auto next = co_await activities.recv();
    if (!next) break;
    task.handle(*next);
    // The approval waits up to 30 s; it runs on its own so later activities
    // are not held up behind it.
    for (auto& approval : task.approvals_) kova_rt::spawn(ex, std::move(approval), "voice-approval").detach();
    task.approvals_.clear();
  }
}

}  // namespace kova_session
