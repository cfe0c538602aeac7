// Host-wide events (console, displays, focus, clipboard, cursor, lock) and the
// host's commands to this one session (permissions, chat, notice, voice, end).
#include <algorithm>
#include <utility>

#include "kova/v1/auth.kova.hpp"
#include "kova/v1/audio.kova.hpp"
#include "kova/v1/chat.kova.hpp"
#include "kova/v1/common.kova.hpp"
#include "kova/v1/enums.kova.hpp"
#include "kova/v1/session.kova.hpp"
#include "kova_session/files/clip.hpp"
#include "kova_session/kept/chat.hpp"
#include "kova_session/loop/session.hpp"
#include "kova_session/streams/stream_writer.hpp"
#include "session_notice.hpp"

namespace kova_session {

using kova::v1::CloseReason;

// Applies host events and host commands to one session, on its strand. handle_host_event and
// handle_host_command each visit a variant and hand the work to a helper, which queues a message,
// sends a datagram or spawns a task. The two meet in the session's permissions: set_permissions
// stores the new set before it tears down what was turned off, and later events are gated against
// it. Voice commands share the call state and the pending flag with the viewer's own voice
// messages, so both sides have to be changed together. Text focus is stored first and then
// flushed, as the host state decides by the clock whether it is due.
void flush_text_focus(Session& s) {
  kova_rt::assert_on(s.strand);
  auto focus = s.host.take_focus(s.clock.now());
  if (!focus) return;
  kova::v1::HostMessage m;
  m.set_text_focus(std::move(*focus));
  s.queue(std::move(m));
}

namespace {

// Writes the low bytes of v, highest first: 0x0102 in 2 bytes becomes 01 02. Higher bits that do
// not fit are left out.
void put_be(std::vector<std::uint8_t>& d, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) d.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void displays_changed(Session& s, const HostDisplayLayout& layout) {
  // Coordinates of the old layout no longer apply.
  if (s.ports.input) s.ports.input->set_layout_generation(layout.generation);
  if (s.media.displays) s.media.displays->on_displays_changed(s.media, layout);
}

void clipboard_changed(Session& s, const host_event::Clipboard& c) {
  const Permissions& p = s.permissions();
  if (!p.clipboard) return;
  // A URI list stands for copied files, so it is taken out of the text types and becomes the
  // separate files flag.
  const bool has_uri_list = std::find(c.types.begin(), c.types.end(), "text/uri-list") != c.types.end();
  // Files need their own permission and feature on top of the clipboard permission; without them
  // the other types are still read.
  const bool files = has_uri_list && p.files && s.feature(kFeatureClipFiles);
  std::vector<std::string> types;
  for (const auto& t : c.types) {
    if (t == "text/uri-list") continue;
    if (clip::is_supported_mime(s.media.features, t)) types.push_back(t);
  }
  if (s.ports.tasks) s.spawn_task(s.ports.tasks->clipboard_read(std::move(types), files, s.sources.inbox_tx), "clip-read");
}

void cursor_position(Session& s, const host_event::CursorPosition& c) {
  std::vector<std::uint8_t> d;
  // The layout is fixed: 4 header bytes, x and y at 4 each, context 8, sequence 2 and layout
  // generation 4, which makes 26. The order of the pushes is the wire format.
  d.reserve(26);
  d.push_back(2);
  // Two flags share one byte: bit 0 for local, bit 1 for a context that is set. With both, the
  // byte is 3.
  d.push_back(static_cast<std::uint8_t>((c.local ? 1 : 0) | (c.context_set ? 2 : 0)));
  d.push_back(0);
  d.push_back(0);
  // Coordinates may be negative, so they travel as two's complement: -1 is sent as ff ff ff ff.
  put_be(d, static_cast<std::uint32_t>(c.x), 4);
  put_be(d, static_cast<std::uint32_t>(c.y), 4);
  put_be(d, c.context, 8);
  put_be(d, s.host.next_cursor_sequence(), 2);
  // Ties the position to the layout it was measured in; 0 stands in when there is no display
  // service.
  put_be(d, s.media.display_service ? s.media.display_service->current_layout().generation : 0, 4);
  // A cursor position is only worth its moment: a refused one is not kept.
  send_datagram(s, std::move(d), s.clock.now());
}

void cursor_shape(Session& s, host_event::CursorShape shape) {
  auto started = s.host.push_cursor_shape(std::move(shape));
  // A task is spawned only if the push returns something to start; otherwise there is nothing more
  // to do here.
  if (started && s.ports.tasks) s.spawn_task(s.ports.tasks->cursor_stream(std::move(*started)), "cursor-stream");
}

// The setter chooses the op and is called with true, as the receiving side ignores an op whose
// flag is false.
void voice_message(Session& s, void (kova::v1::VoiceCall::*set)(bool)) {
  kova::v1::VoiceCall v;
  (v.*set)(true);
  kova::v1::HostMessage m;
  m.set_voice(std::move(v));
  s.queue(std::move(m));
}

}  // namespace

void release_held_input(Session& s) {
  kova_rt::assert_on(s.strand);
  if (!s.ports.input) return;
  auto events = s.ports.input->take_held_releases();
  // With nothing held there is no task to start, so callers may call this whenever control is off.
  if (events.empty() || !s.media.desktop) return;
  // Handed to the task as an argument, like the events. The coroutine lambda captures nothing,
  // because captures live in the lambda object, which is gone when this function returns, while
  // value parameters are kept in the coroutine's frame.
  auto metrics = s.ports.metrics;
  // Releases must not be lost to a full queue: this one waits for room.
  auto task = [](Desktop& host, std::uint32_t epoch, std::vector<EncodedInputEvent> ev,
                 std::shared_ptr<MetricsSink> m) -> boost::asio::awaitable<void> {
    auto r = co_await host.send_input_batch(epoch, std::move(ev), std::nullopt);
    if (!r && m) m->counter("kova.session.input_unavailable");
  };
  s.spawn_task(desktop_task(desktop_user(s.media),
                            [&](Desktop& d) {
                              return task(d, s.ports.input->lease(), std::move(events), std::move(metrics));
                            }),
               "input-release");
}

void handle_host_event(Session& s, std::expected<HostEvent, kova_rt::RecvError> event) {
  kova_rt::assert_on(s.strand);
  if (!event) {
    // Missed events are not replayed; only the display layout must be
    // caught up, the next focus, clipboard or cursor event carries its state.
    if (event.error().kind == kova_rt::RecvError::Kind::Lagged && s.media.display_service) {
      displays_changed(s, s.media.display_service->current_layout());
    }
    // An error other than a lag changes nothing in the session.
    return;
  }
  const Permissions& p = s.permissions();
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, host_event::ConsoleNotice>) {
          // The agent of this user's login session went away with the user
          // still on the console: the session waits for the agent that
          // follows, which takes up its display streams again.
          if (e.agent_lost && e.agent_lost->uid == s.peer.console_uid) return;
          // Only a console granted to the same user keeps the session. With console_uid 501, a
          // grant to 501 passes, while a grant to 502 or a notice without a grant closes it as
          // retryable.
          if (!e.granted || e.granted->uid != s.peer.console_uid) {
            s.record_close(CloseReason::CLOSE_REASON_USER_SESSION_CHANGED, "host.user_switched", true, std::nullopt);
          }
        } else if constexpr (std::is_same_v<E, host_event::Displays>) {
          displays_changed(s, e.layout);
        } else if constexpr (std::is_same_v<E, host_event::TextFocus>) {
          if (!s.feature(kFeatureTextFocus) || !p.view) return;
          // Stored before the flush: if it is not due yet, it stays for a later flush.
          s.host.set_focus(std::move(e.focus));
          flush_text_focus(s);
        } else if constexpr (std::is_same_v<E, host_event::Clipboard>) {
          clipboard_changed(s, e);
        } else if constexpr (std::is_same_v<E, host_event::CursorPosition>) {
          if (p.view) cursor_position(s, e);
        } else if constexpr (std::is_same_v<E, host_event::CursorShape>) {
          if (p.view) cursor_shape(s, std::move(e));
        } else if constexpr (std::is_same_v<E, host_event::ConsoleLock>) {
          detail::queue_notice(s, kova::v1::NoticeLevel::NOTICE_LEVEL_INFO, e.locked ? "host.locked" : "host.unlocked");
        }
      },
      *event);
}

namespace {

// Order matters: the new set is stored and announced first, then whatever lost its permission is
// stopped.
void set_permissions(Session& s, const Permissions& requested) {
  const Permissions before = s.permissions();
  // The host can only narrow what was granted, never widen it.
  const Permissions now = permissions_and(requested, s.peer.granted);
  // Holds what was on before and is off now, so a permission that was already off is not withdrawn
  // twice.
  const Permissions turned_off = permissions_without(before, now);
  s.set_permissions(now);
  s.report(activity::PermissionsChanged{now});
  s.kova.narrow_grants(turned_off, now, s.peer.auth_method, s.clock.now());

  kova::v1::PermissionsChanged changed;
  changed.set_now(to_message(now));
  kova::v1::LocalizedText reason;
  reason.set_code("host.permissions_changed");
  changed.set_reason(std::move(reason));
  kova::v1::HostMessage m;
  m.set_permissions(std::move(changed));
  s.queue(std::move(m));

  // A resumed session would come back with the old permissions.
  if (s.ports.table_entry) s.ports.table_entry->remove();

  // Runs on the change from on to off only; streams are not reset when viewing was off already.
  if (before.view && !now.view) {
    if (s.media.displays) s.media.displays->reset_streams(s.media);
    s.host.end_cursor_stream();
  }
  // Input is barred before held keys are released, so that no new press can come in after the
  // release and stay down.
  if (s.ports.input) s.ports.input->set_allowed(now.control);
  if (!now.control) release_held_input(s);
  sync_data_routes(s);
  if (before.audio && !now.audio) stop_session_audio(s.media);
  // A running or requested call cannot go on without the microphone, so it is ended just as if the
  // viewer had hung up.
  if (before.microphone && !now.microphone && !s.call.idle()) {
    if (s.ports.voice) s.ports.voice->end_call();
    s.call.set_viewer_pending(false);
    set_call_state(s, SessionCall::kIdle);
  }
  if (before.terminal && !now.terminal && s.terminals) s.terminals->close_terminals();
  // Tunnel and file tasks watch the permission cell and end themselves.
}

}  // namespace

void handle_host_command(Session& s, SessionCommand command) {
  kova_rt::assert_on(s.strand);
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, CommandSetPermissions>) {
          set_permissions(s, c.permissions);
        } else if constexpr (std::is_same_v<C, CommandChat>) {
          // A joined session's chat goes to its members through the table.
          if (!s.kova.relay_chat(c.text, false) && s.feature(kFeatureChat)) {
            kova::v1::ChatMessage chat;
            chat.set_text(std::move(c.text));
            kova::v1::HostMessage m;
            m.set_chat(std::move(chat));
            s.queue(std::move(m));
          }
        } else if constexpr (std::is_same_v<C, CommandNotice>) {
          kova::v1::HostMessage m;
          m.set_notice(std::move(c.notice));
          s.queue(std::move(m));
          // Kept until the next picture, so this second notice does not go out with the first.
          if (c.once_pictures_return) s.media.notice_on_next_picture = std::move(c.once_pictures_return);
        } else if constexpr (std::is_same_v<C, CommandAnswerVoice>) {
          // The viewer may have withdrawn its request meanwhile; the late answer is then ignored.
          if (!s.call.viewer_pending()) return;
          s.call.set_viewer_pending(false);
          if (c.accept) {
            voice_message(s, &kova::v1::VoiceCall::set_accept);
            // Accepting does not set the call state here, unlike declining, which returns it to
            // idle at once.
            if (s.ports.voice) s.ports.voice->accept_call();
          } else {
            voice_message(s, &kova::v1::VoiceCall::set_decline);
            set_call_state(s, SessionCall::kIdle);
          }
        } else if constexpr (std::is_same_v<C, CommandHostVoice>) {
          if (c.start) {
            // Looks at what was granted and not at the current permissions, so the host can call
            // while the microphone is turned off. It must not cross a viewer's request that is
            // still waiting.
            if (!s.feature(kFeatureVoice) || !s.feature(kFeatureSessions) || !s.peer.granted.microphone ||
                !s.call.idle() || s.call.viewer_pending()) {
              return;
            }
            voice_message(s, &kova::v1::VoiceCall::set_request);
            // The viewer's accept is honoured only in this state.
            set_call_state(s, SessionCall::kHostAsked);
          } else if (!s.call.idle() || s.call.viewer_pending()) {
            // Reached for a running call, a host's own unanswered one, or a viewer's pending
            // request; all end the same way.
            s.call.set_viewer_pending(false);
            voice_message(s, &kova::v1::VoiceCall::set_hang_up);
            if (s.ports.voice) s.ports.voice->end_call();
            set_call_state(s, SessionCall::kIdle);
          }
        } else if constexpr (std::is_same_v<C, CommandEnd>) {
          // Removed before the close so that the viewer cannot resume a session the host has
          // ended.
          if (s.ports.table_entry) s.ports.table_entry->remove();
          s.record_close(CloseReason::CLOSE_REASON_NORMAL, "host.ended", false, std::nullopt);
        } else if constexpr (std::is_same_v<C, CommandHostStop>) {
          // The daemon stops: a restart comes back, so the viewer may try again.
          if (c.restarting) {
            s.record_close(CloseReason::CLOSE_REASON_HOST_RESTARTING, "host.restarting", true, std::nullopt);
          } else {
            s.record_close(CloseReason::CLOSE_REASON_HOST_SHUTDOWN, "host.shutdown", false, std::nullopt);
          }
        }
      },
      command);
}

}  // namespace kova_session
