/*
 * Carries out a viewer's host commands and display-mode changes under a shared HostControlLock and
 * reports how they ended. A task first waits for the lock, then calls the desktop, or answers that
 * there is no console user when it has none, and reports while still holding the lock. Commands
 * meant for a desktop also pass command_gate, with permissions read after the wait. Passwords
 * inside commands are zeroed when the task or the call ends, so nothing may rely on them
 * afterwards.
 */
#include "kova_session/host/host_control.hpp"

#include <utility>

#include <sodium.h>

#include "kova/v1/common.kova.hpp"
#include "kova/v1/enums.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/session.kova.hpp"

namespace kova_session {

namespace {

// Zeroes the whole buffer, past the size too: a moved-from string keeps
// the bytes of a short value in its inline buffer. The size stays.
void wipe(std::string* s) {
  if (!s) return;
  const std::size_t n = s->size();
  // Growing to the capacity does not reallocate, so the zeroing hits the same buffer. A
  // 5-character value in a string of capacity 15 has all 15 bytes cleared and ends as 5 zero
  // bytes.
  s->resize(s->capacity());
  sodium_memzero(s->data(), s->size());
  s->resize(n);
}

}  // namespace

// Returns nothing when the command may run, otherwise the refusal text. The feature is tested
// before the permission, so a viewer without the power permission still hears "unsupported" on a
// host without kFeaturePower. Blocking input needs the privacy permission, while typing the OS
// password and elevation need control.
std::optional<std::string_view> command_gate(const kova::v1::HostCommand& command, const Permissions& p,
                                             const FeatureMap& features) {
  using Op = kova::v1::HostCommand::OpCase;
  std::int32_t feature = 0;
  bool permitted = false;
  switch (command.op_case()) {
    case Op::kPower: feature = kFeaturePower, permitted = p.power; break;
    case Op::kPrivacyMode: feature = kFeaturePrivacyMode, permitted = p.privacy; break;
    case Op::kBlockInput: feature = kFeatureBlockInput, permitted = p.privacy; break;
    case Op::kTypeOsPassword: feature = kFeatureOsLogin, permitted = p.control; break;
    case Op::kElevate: feature = kFeatureElevation, permitted = p.control; break;
    default: return "unsupported";  // switch_user_session, or no arm
  }
  if (!has_feature(features, feature)) return "unsupported";
  if (!permitted) return "permission";
  return std::nullopt;
}

std::string command_error_text(const HostError& error) {
  // Drops the detail, so the text equals the one command_gate gives for a missing feature.
  if (error.kind() == HostError::Kind::Unsupported) return "unsupported";
  return error.display();
}

// An absent error means the command succeeded. The value is set for kPrivacyMode and kBlockInput
// alone, and no password is copied into the outcome.
inbox::CommandOutcome command_outcome(const kova::v1::HostCommand& c, std::optional<std::string> error) {
  using Op = kova::v1::HostCommand::OpCase;
  inbox::CommandOutcome o;
  o.id = c.id();
  o.op = c.op_case();
  if (o.op == Op::kPrivacyMode) o.value = c.privacy_mode();
  if (o.op == Op::kBlockInput) o.value = c.block_input();
  o.power_restart = o.op == Op::kPower && c.power() == kova::v1::PowerAction::POWER_ACTION_RESTART;
  o.refusal = std::move(error);
  return o;
}

// The op is tested first so that the mutable accessors touch only the arm the command holds.
void wipe_command_secrets(kova::v1::HostCommand& c) {
  using Op = kova::v1::HostCommand::OpCase;
  if (c.op_case() == Op::kTypeOsPassword) wipe(c.mutable_type_os_password());
  if (c.op_case() == Op::kElevate) wipe(c.mutable_elevate()->mutable_password());
}

std::unique_ptr<kova::v1::HostCommand> take_command(kova::v1::HostCommand& command) {
  // Move first, wipe second: the other order would hand on a zeroed password.
  auto owned = std::make_unique<kova::v1::HostCommand>(std::move(command));
  wipe_command_secrets(command);
  return owned;
}

namespace {

// Wipes a command's secrets when it goes out of scope.
struct WipeOnEnd {
  // A reference, so the command must outlive this guard.
  kova::v1::HostCommand& c;
  ~WipeOnEnd() { wipe_command_secrets(c); }
};

// Tells the viewer of a failed display-mode change, the session of a done one.
void report_display_mode(const std::expected<void, HostError>& done, OutboundSender& outbound,
                         const kova::v1::SetDisplayMode& request,
                         const SessionPost<inbox::DisplayModeResult>& done_post) {
  if (!done) {
    kova::v1::Notice notice;
    notice.set_level(kova::v1::NoticeLevel::NOTICE_LEVEL_WARNING);
    kova::v1::LocalizedText text;
    // The failure text travels in the code itself, for example "host.display_mode_failed: busy".
    text.set_code("host.display_mode_failed: " + done.error().display());
    notice.set_text(std::move(text));
    kova::v1::HostMessage m;
    m.set_notice(std::move(notice));
    queue_host_message(outbound, std::move(m));
  } else if (done_post) {
    (void)done_post(inbox::DisplayModeResult{request.display()});
  }
}

}  // namespace

// Lock, sender, request and callback are taken by value and live in the coroutine frame across the
// awaits; host is a reference that the caller must keep alive until the task ends.
boost::asio::awaitable<void> display_mode_task(std::shared_ptr<HostControlLock> lock, Desktop& host,
                                               OutboundSender outbound, kova::v1::SetDisplayMode request,
                                               SessionPost<inbox::DisplayModeResult> done_post) {
  auto guard = co_await lock->lock();
  const std::expected<void, HostError> done = co_await host.set_display_mode(request);
  report_display_mode(done, outbound, request, done_post);
}

boost::asio::awaitable<void> display_mode_without_desktop(std::shared_ptr<HostControlLock> lock,
                                                          OutboundSender outbound, kova::v1::SetDisplayMode request,
                                                          SessionPost<inbox::DisplayModeResult> done_post) {
  // Takes the lock although there is nothing to run, so the warning comes after the reports of
  // tasks that held it earlier.
  auto guard = co_await lock->lock();
  report_display_mode(std::unexpected(HostError(HostError::Kind::NoConsoleUser)), outbound, request, done_post);
}

boost::asio::awaitable<inbox::CommandOutcome> run_host_command(Desktop& host, const Permissions& permissions,
                                                               const FeatureMap& features,
                                                               kova::v1::HostCommand& command) {
  // Wiped on every way out, a failed or thrown call included.
  struct Wipe {
    kova::v1::HostCommand& c;
    ~Wipe() { wipe_command_secrets(c); }
  } wipe_after{command};
  std::optional<std::string> error;
  if (auto refusal = command_gate(command, permissions, features)) {
    error.emplace(*refusal);
  } else {
    auto done = co_await host.host_command(command);
    if (!done) error = command_error_text(done.error());
  }
  co_return command_outcome(command, std::move(error));
}

boost::asio::awaitable<void> host_command_task(std::shared_ptr<HostControlLock> lock, Desktop& host,
                                               SessionPost<inbox::CommandOutcome> report,
                                               kova_rt::watch::Receiver<Permissions> permissions, FeatureMap features,
                                               std::unique_ptr<kova::v1::HostCommand> command) {
  // No command means no report either.
  if (!command) co_return;
  // Wiped however the task ends, an abort while it waits included.
  WipeOnEnd wipe_on_end{*command};
  // Declared after the wiper, so the lock is released before the command is wiped.
  auto guard = co_await lock->lock();
  // Permissions may have changed while the task waited for the lock.
  const Permissions now = permissions.get();
  inbox::CommandOutcome outcome = co_await run_host_command(host, now, features, *command);
  // Posted before the lock goes, so outcomes arrive in lock order.
  if (report) (void)report(std::move(outcome));
}

boost::asio::awaitable<void> host_command_without_desktop(std::shared_ptr<HostControlLock> lock,
                                                          SessionPost<inbox::CommandOutcome> report,
                                                          std::unique_ptr<kova::v1::HostCommand> command) {
  if (!command) co_return;
  WipeOnEnd wipe_on_end{*command};
  auto guard = co_await lock->lock();
  // Nobody to run it.
  inbox::CommandOutcome outcome =
      command_outcome(*command, command_error_text(HostError(HostError::Kind::NoConsoleUser)));
  if (report) (void)report(std::move(outcome));
}

}  // namespace kova_session
