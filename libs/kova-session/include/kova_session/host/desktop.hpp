// The desktop a session shows and drives: the console user's displays,
// input, clipboard, audio, microphone and host commands, and that user's
// worker. The daemon's host context makes one for each session as it starts
// (`HostContext::open_desktop`); the real one talks to the agent that holds
// the console, tests use fakes. Every operation is one a running session
// calls: a desktop that cannot do one answers with its own error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova/v1/command.kova.fwd.hpp"
#include "kova/v1/display.kova.fwd.hpp"
#include "kova/v1/input.kova.fwd.hpp"
#include "kova_rt/expected.hpp"
#include "kova_session/host/desktop_records.hpp"

namespace kova_session {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Starts a capture of one display at the agent that serves the console
  // (see media/display_capture.hpp); completes once the agent reported the
  // start, or with why it could not start.
  virtual boost::asio::awaitable<std::expected<DisplayStreamHandle, HostError>> start_display_capture(
      DisplayStreamRequest request) = 0;

  // Hands a batch of input of the given input epoch, its events already
  // encoded, to the agent that holds the session's input lease, without
  // waiting. HostError Busy: the agent's queue did not take it (the caller
  // keeps the batch for later); any other error: no agent can take input now.
  virtual std::expected<void, HostError> try_send_input_batch(std::uint32_t epoch,
                                                              std::vector<EncodedInputEvent> events,
                                                              std::optional<InputPointer> pointer) = 0;
  // The same, waiting for room in the agent's queue: for releases that must
  // not be lost.
  virtual boost::asio::awaitable<std::expected<void, HostError>> send_input_batch(
      std::uint32_t epoch, std::vector<EncodedInputEvent> events, std::optional<InputPointer> pointer) = 0;

  // Requests answered by the console user's agent. Each checks that the
  // console holder still serves this session, then waits for the agent's
  // answer within its own time limit (TimedOut after it).
  virtual boost::asio::awaitable<std::expected<SharedBytes, HostError>> read_clipboard(
      std::vector<std::uint8_t> format) = 0;
  virtual boost::asio::awaitable<std::expected<void, HostError>> write_clipboard(
      std::vector<ClipboardEntry> entries) = 0;
  virtual boost::asio::awaitable<std::expected<SharedBytes, HostError>> take_screenshot(std::uint32_t display) = 0;
  // Runs a host command through the agent. The command may carry the OS
  // password: an implementation never logs or prints it (nor its encoding)
  // and wipes its encoding once it is sent. `command` stays valid until the
  // call completes.
  virtual boost::asio::awaitable<std::expected<void, HostError>> host_command(
      const kova::v1::HostCommand& command) = 0;
  // Asks the agent that serves the console to change a display's mode;
  // completes with the agent's answer. "no console user session" when the
  // console owner recorded for the session is no longer the current one.
  virtual boost::asio::awaitable<std::expected<void, HostError>> set_display_mode(
      const kova::v1::SetDisplayMode& request) = 0;

  // The host's system audio for this session: on gives a new queue of the
  // captured blocks (capture starts with the first listening session), or
  // none when the host has no capture; off gives none and stops listening.
  virtual boost::asio::awaitable<std::expected<std::optional<AudioFeed>, HostError>> set_system_audio(
      bool on) = 0;
  // The host microphone. On: a new feed of its chunks (the microphone is
  // counted as used by this session; a session that reads slowly loses
  // chunks), none when the host has no microphone capture, or why it cannot
  // be had. Off: releases the microphone and gives none.
  virtual boost::asio::awaitable<std::expected<std::optional<AudioFeed>, HostError>> voice_capture(bool on) = 0;
  // Plays one block of the viewer's mono voice (48 kHz, samples in
  // -1.0..1.0) at the agent that holds the console, without waiting; Busy
  // when the agent's queue did not take it, or the error of the holder
  // lookup. An empty block ends the playback.
  virtual std::expected<void, HostError> voice_playback(std::span<const float> block) = 0;

  // The worker of the session's user, or null when that user has none.
  virtual std::shared_ptr<WorkerLink> worker_link() = 0;
  // The same user's worker for the files stream, named afresh at each
  // operation (a restarted worker has a new socket and key); null when this
  // host serves no files.
  virtual std::shared_ptr<FileWorker> file_worker() = 0;
};

// One use of a session's desktop: the desktop stays while it lasts. A use
// always holds the desktop; a copy is one more use of it, and a use moved
// from still holds it.
class DesktopUse {
 public:
  DesktopUse(const DesktopUse&) = default;
  DesktopUse& operator=(const DesktopUse&) = default;
  ~DesktopUse() = default;
  Desktop& desktop() const { return *desktop_; }

 private:
  friend class DesktopUser;
  explicit DesktopUse(std::shared_ptr<Desktop> desktop) : desktop_(std::move(desktop)) {}
  std::shared_ptr<Desktop> desktop_;
};

// The way of a task to the session's desktop. It does not keep the desktop:
// it starts uses of it while the desktop is there. Made empty: no desktop.
class DesktopUser {
 public:
  DesktopUser() = default;

  // A use of the desktop, or none once it is gone.
  std::optional<DesktopUse> acquire() const;
  // The task `make` builds on the desktop, run as one use of it; none once
  // the desktop is gone.
  template <class T>
  std::optional<boost::asio::awaitable<T>> use(const std::function<boost::asio::awaitable<T>(Desktop&)>& make) const {
    auto held = acquire();
    if (!held) return std::nullopt;
    Desktop& desktop = held->desktop();
    return counted(make(desktop), std::move(*held));
  }

 private:
  friend class SessionDesktop;
  explicit DesktopUser(std::weak_ptr<Desktop> desktop) : desktop_(std::move(desktop)) {}
  template <class T>
  static boost::asio::awaitable<T> counted(boost::asio::awaitable<T> task, DesktopUse use) {
    (void)use;
    co_return co_await std::move(task);
  }
  std::weak_ptr<Desktop> desktop_;
};

// A session's desktop as the session owns it. The tasks that call it
// beyond one step of the session's loop run as uses of it (`DesktopUser`);
// when the session lets go of the desktop while some still run, the last of
// them to end lets it go.
class SessionDesktop {
 public:
  // `desktop` is not null.
  explicit SessionDesktop(std::unique_ptr<Desktop> desktop) : desktop_(std::move(desktop)) {}
  SessionDesktop(const SessionDesktop&) = delete;
  SessionDesktop& operator=(const SessionDesktop&) = delete;
  ~SessionDesktop() = default;

  Desktop& operator*() const { return *desktop_; }
  Desktop* operator->() const { return desktop_.get(); }
  DesktopUser user() const { return DesktopUser(desktop_); }

 private:
  std::shared_ptr<Desktop> desktop_;
};

// The task `make` builds, as a use of `user`'s desktop. When there is no
// desktop or it is gone, the task `none` builds instead; without `none`,
// nothing is done.
boost::asio::awaitable<void> desktop_task(const DesktopUser& user,
                                          const std::function<boost::asio::awaitable<void>(Desktop&)>& make,
                                          const std::function<boost::asio::awaitable<void>()>& none = {});

}  // namespace kova_session
