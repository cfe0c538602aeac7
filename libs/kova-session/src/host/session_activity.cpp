/*
 * Turns the activities of one session into log lines, audit records, summary updates and notices.
 * run_activity_task receives them one by one and passes each to ActivityTask, which logs it and
 * picks the handler for its type. Authenticated stores the viewer name that later records and
 * notices use; until it arrives the name is empty. Voice approvals are collected by their handler
 * and spawned by the loop, so a waiting answer does not block the next activity. The loop ends
 * when the receiver yields nothing.
 */
#include "kova_session/host/session_activity.hpp"

#include <algorithm>
#include <cctype>
#include <span>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "kova/v1/auth.kova.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/task.hpp"
#include "kova_trust/records/audit.hpp"

namespace kova_session {
namespace {

constexpr kova_rt::log::Logger kSessionActivityLog("kova_host::net::watch");

// Numbers without a name here, 0 included, become "Unspecified"; the log lowercases these names,
// while the audit record keeps them as written.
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

// State 1 and unlisted numbers share the default text.
std::string_view call_text(std::int32_t v) {
  switch (v) {
    case 2: return "viewer is calling";
    case 3: return "ringing the viewer";
    case 4: return "call started";
    default: return "call ended";
  }
}

// Two lowercase digits per byte, with leading zeros kept: 0x0a and 0xff give "0aff".
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// A session id or handle as the log shows it: its first 8 hex digits, enough
// to tell the sessions of one log apart.
std::string short_key(const SessionKey& k) { return hex(std::span(k).first(4)); }

// The permissions as the log shows them: "none", the names of the set flags
// joined by commas, or, when most are set, "all" followed by each flag that
// is not ("all-microphone-record").
std::string permissions_short(const Permissions& p) {
  // One true for each of the eleven flags that permission_names lists; a new flag has to be added
  // in both places, or it is left out of the missing names.
  const Permissions everything{true, true, true, true, true, true, true, true, true, true, true};
  std::string names = permission_names(p);
  std::string missing = permission_names(permissions_without(everything, p));
  std::erase(names, ' ');
  if (missing == "none") return "all";
  std::erase(missing, ' ');
  // The shorter text wins, measured in characters and not in flags. With microphone and record
  // unset, "microphone,record" has 17 characters against 64 for the set ones, giving
  // "all-microphone-record".
  if (missing.size() >= names.size() || names == "none") return names;
  std::replace(missing.begin(), missing.end(), ',', '-');
  return "all-" + missing;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, and a plain char may be negative
  // for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

class ActivityTask {
 public:
  explicit ActivityTask(ActivityContext c) : c_(std::move(c)) {}

  void handle(const SessionActivity& a) {
    // Tested first so that the fields are not built for a line that would be dropped.
    if (kova_rt::log::enabled(kSessionActivityLog.target(), kova_rt::log::Level::Info)) {
      kova_rt::log::write(kova_rt::log::Level::Info, kSessionActivityLog.target(), "session event", log_fields(a));
    }
    std::visit([this](const auto& v) { on(v); }, a);
  }

 private:
  void audit(std::string_view kind, std::string_view text) {
    // Without an audit log this does nothing, so handlers need not test for one.
    if (c_.audit) kova_trust::audit::append_audit_record(*c_.audit, kind, text, c_.session_id, c_.console_uid);
  }

  void on(const activity::Authenticated& a) {
    viewer_name_ = a.viewer_name;
    // Reattached is tested first because such a session is resumed as well; it also gets a record
    // of its own below.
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
    // The session is no longer listed, so there is no owner to record and no summary to update.
    if (!uid) return;
    // When the handle had an earlier owner, that uid is sent a removal event for it.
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
    // A clock set before 1970 would give a negative time, so it is sent as 0.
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
    // The audit record is written either way; the hub is needed just for the notice to the console
    // user.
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
      // With no approver to ask, false is answered at once; with no control channel, no answer can
      // be sent.
      if (c_.control) (void)c_.control->try_send(CommandAnswerVoice{false});
      return;
    }
    // Creating the awaitable does not start it; run_activity_task spawns it after handle returns.
    approvals_.push_back(record_call_answer(c_.approver, fmt::format("{} \u2014 voice call", viewer_name_),
                                            c_.session_id, c_.console_uid, c_.audit, *c_.control));
  }

  void on(const activity::FileTransfer& a) {
    // An empty failure means success. An upload is something this side receives, so 3 files of
    // 2048 bytes in total read "received 3 files, 2048 bytes".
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
std::string session_id_hex(const SessionKey& id) { return hex(id); }

// Names follow the table's order, so view and files give "view, files". permissions_short depends
// on both the comma-and-space separator and the word "none".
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

std::vector<kova_rt::log::Field> log_fields(const SessionActivity& activity) {
  struct V {
    // Refers to the vector in log_fields, so the visitor must be used within that call.
    std::vector<kova_rt::log::Field>& f;
    void add(std::string_view key, std::string_view value) const {
      // Empty values are left out, so a viewer without an id has no kova_id field and a successful
      // transfer no failure field.
      if (!value.empty()) f.push_back(kova_rt::log::Field{key, std::string(value)});
    }
    void flag(std::string_view key, bool on) const {
      if (on) add(key, "yes");
    }
    void operator()(const activity::Authenticated& a) const {
      add("event", "authenticated");
      add("session", short_key(a.session_id));
      add("viewer", a.viewer_name);
      add("kova_id", a.viewer_id.value_or(""));
      add("method", lower(method_name(a.method)));
      add("permissions", permissions_short(a.permissions));
      add("purpose", lower(purpose_name(a.purpose)));
      // A reattached session was resumed as well: one word says which.
      flag("reattached", a.reattached);
      flag("resumed", a.resumed && !a.reattached);
    }
    void operator()(const activity::Joined& a) const {
      add("event", "joined");
      add("kova_session", short_key(a.handle));
      flag("resumed", a.resumed);
      flag("reattached", a.reattached);
    }
    void operator()(const activity::Call& a) const {
      add("event", "call");
      add("state", call_text(a.state));
    }
    void operator()(const activity::Chat& a) const {
      add("event", "chat");
      // The size is logged and not the text, which keeps chat contents out of the log.
      add("bytes", std::to_string(a.text.size()));
    }
    void operator()(const activity::PermissionsChanged& a) const {
      add("event", "permissions");
      add("permissions", permissions_short(a.permissions));
    }
    void operator()(const activity::Recording& a) const {
      add("event", "recording");
      add("state", a.started ? "started" : "stopped");
    }
    void operator()(const activity::VoiceRequest&) const { add("event", "voice_request"); }
    void operator()(const activity::FileTransfer& a) const {
      add("event", "files");
      add("direction", a.upload ? "upload" : "download");
      add("files", std::to_string(a.files));
      add("bytes", std::to_string(a.bytes));
      add("failure", a.failure);
    }
    void operator()(const activity::Closed& a) const {
      add("event", "closed");
      add("reason", a.reason);
    }
  };
  std::vector<kova_rt::log::Field> fields;
  std::visit(V{fields}, activity);
  return fields;
}

boost::asio::awaitable<void> run_activity_task(ActivityContext context, ActivityReceiver activities) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The context moves into the coroutine frame and lives as long as the loop.
  ActivityTask task(std::move(context));
  for (;;) {
    auto next = co_await activities.recv();
    if (!next) break;
    task.handle(*next);
    // The approval waits up to 30 s; it runs on its own so later activities
    // are not held up behind it.
    for (auto& approval : task.approvals_) kova_rt::spawn(ex, std::move(approval), "voice-approval").detach();
    // The awaitables were moved from; left in place, they would be spawned again, empty, after the
    // next activity.
    task.approvals_.clear();
  }
}

}  // namespace kova_session
