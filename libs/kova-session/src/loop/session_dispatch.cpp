// Control messages from the viewer: each arm's gate, then its action. A gate
// that fails drops the message without an answer, so a viewer cannot probe
// permissions (host commands are the one exception: they are answered).
#include <algorithm>
#include <utility>

#include "kova/v1/chat.kova.hpp"
#include "kova/v1/common.kova.hpp"
#include "kova/v1/enums.kova.hpp"
#include "kova/v1/screen.kova.hpp"
#include "kova/v1/session.kova.hpp"
#include "kova/v1/stats.kova.hpp"
#include "kova/v1/video.kova.hpp"
#include "kova_session/files/clip.hpp"
#include "kova_session/host/host_control.hpp"
#include "kova_session/kept/chat.hpp"
#include "kova_session/loop/session.hpp"
#include "kova_rt/log.hpp"

namespace kova_session {

using kova::v1::CloseReason;

namespace {

// Turns one decoded viewer message into changes on the Session, running on the session's strand so
// that its state needs no lock here. dispatch_viewer_message picks the arm and its gate, then a
// helper acts: quick effects go straight into the session's state, replies are queued as a
// HostMessage, and slow work is spawned as a task. A host command takes a longer path:
// host_command gates it and spawns the task, and its outcome is turned into an answer by
// report_command_outcome. Call state changes go through set_call_state, which keeps data routes,
// the kept record and the activity report in step.
constexpr kova_rt::log::Logger kSessionDispatchLog("kova_host::net::session");
// Largest inline clipboard body taken straight from an offer; a larger one has to be fetched with
// a ClipRequest.
constexpr std::size_t kInlineMax = 16'384;
// Upper bound on the size a format may announce and still be requested, 8 MiB.
constexpr std::uint64_t kRequestMax = 8'388'608;
// Bounds the work one viewports message can cause, counted in entries read and not in entries
// kept.
constexpr std::size_t kMaxViewports = 64;

void dropped(Session& s) { s.count("kova.session.dropped_control"); }

// Screen messages are encoded again in strict form because the stream commands carry them as plain
// bytes.
std::vector<std::uint8_t> encoded(const kova_wire::Message& m) {
  const std::string bytes = m.encode(kova_wire::Profile::Strict);
  return {bytes.begin(), bytes.end()};
}

void to_stream(Session& s, std::uint32_t stream, DisplayStreamCommand command) {
  // Stream ids are one byte in the stream table. Without this check the cast would wrap, and a
  // message for stream 256 would reach stream 0.
  if (stream > 0xff) return;
  if (auto* e = s.media.streams.find_stream(static_cast<std::uint8_t>(stream))) {
    send_stream_command(*e, std::move(command));
  }
}

void video_control(Session& s, const kova::v1::VideoControl& v) {
  if (v.stream() > 0xff) return;
  DisplayStreamEntry* e = s.media.streams.find_stream(static_cast<std::uint8_t>(v.stream()));
  if (!e) return;
  // Cleared before the op is looked at, so a message whose flag is false, or whose op is unknown,
  // also forgets the last target.
  e->last_target.reset();
  using Op = kova::v1::VideoControl::OpCase;
  switch (v.op_case()) {
    case Op::kKeyFrame:
      // The op being present is not enough: a key_frame of false asks for nothing.
      if (v.key_frame()) send_stream_command(*e, stream_command::KeyFrame{});
      break;
    case Op::kPause:
      if (v.pause()) {
        // A frame rate of 0 is how a stream is paused, which is why the kMaxFps arm must not let a
        // 0 through.
        send_stream_command(*e, stream_command::SetRate{0, 0});
      } else if (s.media.displays) {
        // Resuming sends no fixed rate from here; the target is worked out again by the display
        // code.
        s.media.displays->update_video_target(s.media);
      }
      break;
    case Op::kMaxFps: {
      // Keeps the rate within 1 to 240: a 0 becomes 1, since 0 would pause the stream, 60 stays
      // 60, and 500 becomes 240.
      const std::uint32_t fps = v.max_fps() == 0 ? 1 : std::min<std::uint32_t>(v.max_fps(), 240);
      send_stream_command(*e, stream_command::SetRate{0, fps});
      break;
    }
    default: break;
  }
}

// Sorts the offered formats into those ready at once and those that must be requested, then stores
// the offer as a whole. Formats with an unsupported type are skipped one by one, so the rest of
// the offer still counts.
void viewer_clip_offer(Session& s, const kova::v1::ClipOffer& offer) {
  // An offer that is not newer than the last one is ignored, so a late or repeated message cannot
  // replace fresher content.
  if (!s.clipboard.newer_than_viewer_offer(offer.id())) return;
  ClipboardOffers::ViewerOffer next;
  next.id = offer.id();
  // Formats beyond the offer's bounds are dropped like the ones too large.
  std::uint64_t bytes = 0;
  auto fits = [&](std::uint64_t size) {
    // The running total never passes the limit, so the subtraction cannot wrap. Adding first
    // could: a huge announced size plus the total might overflow to a small number and be let in.
    if (next.ready.size() + next.pending.size() == kMaxClipOfferFormats || size > kMaxClipOfferBytes - bytes) {
      return false;
    }
    // Only an accepted format uses up budget; a refused one leaves room for a smaller one later in
    // the list.
    bytes += size;
    return true;
  };
  for (const auto& f : offer.formats()) {
    if (!clip::is_supported_mime(s.media.features, f.mime())) continue;
    // An inline body of 16,384 bytes is used as it is. One of 20,000 bytes is ignored and falls to
    // the next branch, where it is requested if the announced size is within 1 to kRequestMax.
    if (!f.inline_().empty() && f.inline_().size() <= kInlineMax) {
      // An inline format over the budget is given up here and not requested instead, as fetching
      // it would cost the same budget.
      if (!fits(f.inline_().size())) continue;
      next.ready.push_back({f.mime(), {f.inline_().begin(), f.inline_().end()}});
    } else if (f.size() >= 1 && f.size() <= kRequestMax && fits(f.size())) {
      // A request id is drawn only after the format has been counted in, and the same id is kept
      // in the pending entry to match the reply to its format.
      const std::uint64_t request = s.clipboard.next_request();
      kova::v1::ClipRequest r;
      r.set_id(request);
      r.set_offer(offer.id());
      r.set_mime(f.mime());
      kova::v1::HostMessage m;
      m.set_clip_request(std::move(r));
      s.queue(std::move(m));
      next.pending.push_back({f.mime(), request, f.size(), {}});
    }
  }
  s.clipboard.set_viewer_offer(std::move(next), s.clock.now());
  // An offer made up of inline formats alone has nothing to wait for, so it is tried for
  // completion right away.
  complete_viewer_offer(s);
}

void clip_request(Session& s, const kova::v1::ClipRequest& r) {
  // The lookup takes the offer id as well as the type, so the viewer names which host offer it
  // means.
  if (const ClipData* f = s.clipboard.host_format(r.offer(), r.mime())) {
    if (s.ports.tasks) s.spawn_task(s.ports.tasks->blob_send(r.id(), f->mime, f->bytes), "clip-blob");
    return;
  }
  // A format that is not held is answered with a cancel under the viewer's own request id, so the
  // viewer does not wait for a blob.
  kova::v1::ClipCancel c;
  c.set_id(r.id());
  kova::v1::HostMessage m;
  m.set_clip_cancel(std::move(c));
  s.queue(std::move(m));
}

void viewer_chat(Session& s, const kova::v1::ChatMessage& chat) {
  // Cut once, before both uses, so the relayed text and the reported text are the same.
  const std::string text(cut_chat_text(chat.text()));
  (void)s.kova.relay_chat(text, true);
  s.report(activity::Chat{text});
}

void viewer_voice(Session& s, const kova::v1::VoiceCall& v) {
  using Op = kova::v1::VoiceCall::OpCase;
  switch (v.op_case()) {
    case Op::kRequest: {
      // One request at a time: it is ignored during a call and while an earlier request still
      // waits for the host's answer.
      if (!v.request() || !s.call.idle() || s.call.viewer_pending()) return;
      // The login method matters below: with an approval or a device grant, asked_person is true.
      const auto method = static_cast<kova::v1::AuthMethod>(s.peer.auth_method);
      const bool asked_person = method == kova::v1::AuthMethod::AUTH_METHOD_APPROVAL ||
                                method == kova::v1::AuthMethod::AUTH_METHOD_DEVICE_GRANT;
      // Passes if the microphone is allowed now. It also passes if it was turned off since but had
      // been granted, and asked_person is true. With any other login method, a microphone that is
      // off now ends the request here.
      if (!s.permissions().microphone && !(s.peer.granted.microphone && asked_person)) return;
      // The pending flag is what CommandAnswerVoice checks, so without it the host's answer would
      // be ignored.
      s.call.set_viewer_pending(true);
      set_call_state(s, SessionCall::kViewerAsked);
      s.report(activity::VoiceRequest{});
      return;
    }
    case Op::kAccept:
      // Valid only as the answer to a host's call. In kViewerAsked it does nothing, so a viewer
      // cannot accept its own request.
      if (v.accept() && s.call.state() == SessionCall::kHostAsked && s.ports.voice) s.ports.voice->accept_call();
      return;
    case Op::kDecline:
    case Op::kHangUp:
      // The two ops share one ending but have separate flags, so the op decides which flag is
      // read.
      if (!(v.op_case() == Op::kDecline ? v.decline() : v.hang_up())) return;
      // Takes back a request still waiting, so a host answer arriving afterwards finds nothing
      // pending.
      s.call.set_viewer_pending(false);
      if (s.ports.voice) s.ports.voice->end_call();
      set_call_state(s, SessionCall::kIdle);
      return;
    default: return;
  }
}

void terminal_open_failed(Session& s, std::uint32_t terminal, std::string_view why) {
  kova::v1::TerminalEvent event;
  event.set_terminal(terminal);
  event.set_open_failed(std::string(why));
  kova::v1::HostMessage m;
  m.set_terminal(std::move(event));
  s.queue(std::move(m));
}

// Takes the command by value because a resize hands it on by move.
void terminal_command(Session& s, kova::v1::TerminalCommand c) {
  using Op = kova::v1::TerminalCommand::OpCase;
  if (!s.terminals) {
    // Without a kept entry no terminal can run: an open is answered, never
    // dropped.
    if (c.op_case() == Op::kOpen) terminal_open_failed(s, c.terminal(), "terminal.unavailable");
    return;
  }
  switch (c.op_case()) {
    case Op::kOpen: {
      // Opening an id that is still kept reattaches to the running terminal and does not start a
      // second shell under the same id.
      if (s.terminals->is_kept(c.terminal())) {
        s.terminals->reattach_kept_terminal(c.terminal());
        return;
      }
      // Counted from here, so that a burst of opens cannot pass the bounds
      // before the first shell is filed.
      auto opening = s.terminals->reserve_opening();
      if (!opening) {
        // The limit that was hit is told to the viewer under the terminal id it asked for.
        terminal_open_failed(s, c.terminal(), terminal_limit_text(opening.error()));
        return;
      }
      // Without a desktop the task gets a null worker link.
      std::shared_ptr<WorkerLink> worker = s.media.desktop ? (*s.media.desktop)->worker_link() : nullptr;
      // The sender is copied into the callback so that posting the opened terminal does not reach
      // back into the Session from the task.
      InboxSender inbox = s.sources.inbox_tx;
      auto post = [inbox](OpenedKeptTerminal t) mutable { return inbox.try_send(InboxEvent(std::move(t))).has_value(); };
      // The reservation moves into the task, so the slot stays counted while the shell is being
      // opened.
      s.spawn_task(open_terminal_task(c.terminal(), c.open(), std::move(worker), std::move(post), s.media.outbound,
                                      std::move(*opening)),
                   "terminal-open");
      return;
    }
    case Op::kClose:
      if (c.close()) {
        s.terminals->close_kept_terminal(c.terminal());
      } else {
        // A close of false does not close; it is handled like any other op, as a resize.
        s.terminals->resize_kept_terminal(std::move(c));
      }
      return;
    case Op::kPersist:
      // Once the session is joined, one viewer's persist choice is ignored.
      if (!s.kova.joined()) s.terminals->set_persist(c.persist());
      return;
    default: s.terminals->resize_kept_terminal(std::move(c)); return;
  }
}

void viewer_stats(Session& s, const kova::v1::ViewerStats& v) {
  if (s.ports.metrics) s.ports.metrics->gauge("kova.viewer.capture_to_present_p95_ms", v.capture_to_present_ms_p95());
  // Folded into the viewer's figures with the next host statistics.
  s.stats.set_viewer_report(v);
  // Statistics arrive repeatedly while the viewer's rate limit seldom changes, so the rate, load
  // and target are worked out again only when it differs from the stored one.
  if (v.max_fps() == s.media.viewer_max_fps) return;
  s.media.viewer_max_fps = v.max_fps();
  // The cap combines the session's own setting with the viewer's limit, so neither is passed on
  // alone.
  if (s.media.flow) s.media.flow->set_frame_rate(frame_rate_cap(s.media.settings.max_fps(), v.max_fps()));
  if (s.media.displays) {
    s.media.displays->update_video_load(s.media);
    s.media.displays->update_video_target(s.media);
  }
}

// Each message replaces the whole set of viewports and is not merged into the old one. A display
// left out has no viewport afterwards.
void viewports(Session& s, const kova::v1::DisplayViewports& v) {
  std::map<std::uint32_t, PixelSize> next;
  std::size_t read = 0;
  for (const auto& d : v.displays()) {
    // Skipped entries count too: after 64 entries of whatever kind, the 65th ends the loop.
    if (read++ == kMaxViewports) break;
    // A missing or zero size is treated as if the display were not listed, so no empty size
    // reaches the encoder sizing.
    if (!d.has_shown() || d.shown().width() == 0 || d.shown().height() == 0) continue;
    // If a display is listed twice, the later entry wins.
    next[d.display()] = PixelSize{d.shown().width(), d.shown().height()};
  }
  s.media.viewports = std::move(next);
  for (auto& e : s.media.streams.entries) {
    if (e.stopped) continue;
    auto it = s.media.viewports.find(e.display);
    // Streams whose display is not in the new set lose their old viewport here.
    e.viewport = it == s.media.viewports.end() ? std::nullopt : std::optional(it->second);
  }
  // Must follow the loop, since the encode size is worked out from the viewports just stored.
  if (s.media.displays) s.media.displays->apply_encode_size(s.media, s.clock.now());
}

void end_kova_session(Session& s) {
  s.kova.finish();
  // Taken out of the table before the close is recorded, as an ended session must not be resumed.
  if (s.ports.table_entry) s.ports.table_entry->remove();
  s.record_close(CloseReason::CLOSE_REASON_NORMAL, "viewer.session_ended", false, std::nullopt);
}

}  // namespace

// The digest lets the clipboard change that follows the write be told apart
// from the person's own copy.
void complete_viewer_offer(Session& s) {
  kova_rt::assert_on(s.strand);
  // Checked again because requested formats arrive later, and the host may have turned the
  // clipboard off in between.
  if (!s.permissions().clipboard) return;
  // Yields nothing until the offer is complete, so this can be called after every step that might
  // have finished it.
  auto formats = s.clipboard.take_complete_viewer_offer();
  if (formats && s.ports.tasks) s.spawn_task(s.ports.tasks->clipboard_write(std::move(*formats)), "clip-write");
}

void send_unsupported(Session& s, std::uint32_t feature, std::uint32_t version,
                      std::optional<kova::v1::ExtensionOffer> extension) {
  kova_rt::assert_on(s.strand);
  const kova_rt::Instant now = s.clock.now();
  // Limits how often these answers go out, so a stream of unknown messages does not produce an
  // equal stream of replies.
  if (!s.host.unsupported_due(now)) return;
  kova::v1::UnsupportedFeature u;
  u.set_feature_id(feature);
  u.set_version(version);
  if (extension) u.set_extension(std::move(*extension));
  kova::v1::LocalizedText reason;
  reason.set_code("session.unsupported");
  u.set_reason(std::move(reason));
  kova::v1::HostMessage m;
  m.set_unsupported_feature(std::move(u));
  s.queue(std::move(m));
}

// The joined kova session's entry keeps the state and when it changed; its
// summary goes to the table's subscribers once the lock is released.
void set_call_state(Session& s, std::int32_t state) {
  kova_rt::assert_on(s.strand);
  // When the call state does not take the change, nothing below runs, so a second hang-up is
  // neither recorded nor reported again.
  if (!s.call.set(state)) return;
  sync_data_routes(s);
  s.kova.record_call(state, s.clock.now());
  s.report(activity::Call{state});
}

// The effect first: the viewer holds the new privacy state by
// the time it reads the result.
void report_command_outcome(Session& s, const inbox::CommandOutcome& o) {
  kova_rt::assert_on(s.strand);
  using Op = kova::v1::HostCommand::OpCase;
  // A refused command leaves the stored privacy state as it was, and other ops do not touch it.
  if (!o.refusal && (o.op == Op::kPrivacyMode || o.op == Op::kBlockInput)) {
    if (o.op == Op::kPrivacyMode) {
      s.host.set_privacy_mode(o.value);
    } else {
      s.host.set_input_blocked(o.value);
    }
    // Both flags are sent even though one changed. Turning privacy mode on while input is blocked
    // sends true and true, so the viewer can replace its state as a whole.
    kova::v1::PrivacyState p;
    p.set_privacy_mode(s.host.privacy_mode());
    p.set_input_blocked(s.host.input_blocked());
    kova::v1::HostMessage pm;
    pm.set_privacy(std::move(p));
    s.queue(std::move(pm));
  }
  // A restart that was accepted closes the session as retryable, so the viewer may come back once
  // the host is up.
  if (!o.refusal && o.power_restart) {
    s.record_close(CloseReason::CLOSE_REASON_HOST_RESTARTING, "host.restarting", true, std::nullopt);
  }
  kova::v1::CommandResult r;
  // The viewer matches the result to its command by this id.
  r.set_id(o.id);
  r.set_ok(!o.refusal);
  if (o.refusal) {
    kova::v1::LocalizedText t;
    t.set_code(*o.refusal);
    r.set_error(std::move(t));
  }
  kova::v1::HostMessage m;
  m.set_command_result(std::move(r));
  s.queue(std::move(m));
}

namespace {

// Gated here against the session's permissions, and again by the task once
// it holds the host-control lock. A refusal is answered at once; the
// refused command's secrets are wiped before it goes.
void host_command(Session& s, kova::v1::HostCommand c) {
  if (auto refusal = command_gate(c, s.permissions(), s.media.features)) {
    // A refusal uses the same answer path as a finished command; since it carries a refusal, no
    // host state changes on the way.
    report_command_outcome(s, command_outcome(c, std::string(*refusal)));
    wipe_command_secrets(c);
    return;
  }
  if (s.ports.tasks) s.spawn_task(s.ports.tasks->command(std::move(c), s.sources.inbox_tx), "host-command");
  wipe_command_secrets(c);  // what the move left behind
}

}  // namespace

void dispatch_viewer_message(Session& s, kova::v1::ViewerMessage m) {
  kova_rt::assert_on(s.strand);
  // Any message counts as a sign of life for the table entry, even one that is dropped below.
  if (s.ports.table_entry) s.ports.table_entry->touch(s.clock.now());
  const Permissions& p = s.permissions();
  using Case = kova::v1::ViewerMessage::MsgCase;
  switch (m.msg_case()) {
    // No known arm was set, as with a message from a newer viewer. It is answered only if its
    // scope is marked critical; otherwise it is counted and ignored.
    case Case::kNotSet:
      if (m.has_scope() && m.scope().critical()) {
        send_unsupported(s, m.scope().feature_id(), m.scope().version(), std::nullopt);
      } else {
        dropped(s);
      }
      return;
    case Case::kHello:
      // The hello belongs to the start of a session, so a second one ends the session without a
      // retry.
      s.record_close(CloseReason::CLOSE_REASON_PROTOCOL_ERROR, "second hello", false,
                     ErrorKind::protocol("second ViewerHello"));
      return;
    case Case::kAuth: return;
    case Case::kSettings:
      s.media.settings = m.settings();
      // Stored with the table entry as well as in the session, so the entry holds the viewer's
      // latest choice.
      if (s.ports.table_entry) s.ports.table_entry->store_settings(s.media.settings);
      apply_session_settings(s.media);
      return;
    case Case::kSelectDisplays:
      // Either way of showing the screen is enough, video or screen content, but viewing must be
      // allowed.
      if (!p.view || !(s.feature(kFeatureVideo) || s.feature(kFeatureScreenContent))) return dropped(s);
      apply_display_selection(s.media, m.select_displays().ids());
      return;
    case Case::kSetDisplayMode:
      if (!p.control || !s.feature(kFeatureDisplayModes)) return dropped(s);
      if (s.ports.tasks) s.spawn_task(s.ports.tasks->display_mode(m.set_display_mode(), s.sources.inbox_tx), "display-mode");
      return;
    case Case::kVideo:
      if (!p.view) return dropped(s);
      video_control(s, m.video());
      return;
    case Case::kCommand: {
      // Moved, not copied: the command may carry the OS password.
      host_command(s, std::move(*m.mutable_command()));
      wipe_command_secrets(*m.mutable_command());
      return;
    }
    case Case::kClipOffer:
      if (!p.clipboard || !s.feature(kFeatureClipText)) return dropped(s);
      viewer_clip_offer(s, m.clip_offer());
      return;
    case Case::kClipRequest:
      if (!p.clipboard || !s.feature(kFeatureClipText)) return dropped(s);
      clip_request(s, m.clip_request());
      return;
    case Case::kClipCancel:
      // Needs no gate: it can only give up a request, and grants nothing.
      s.clipboard.cancel_request(m.clip_cancel().id());
      return;
    case Case::kChat:
      if (!s.feature(kFeatureChat)) return dropped(s);
      viewer_chat(s, m.chat());
      return;
    case Case::kScreenshot:
      if (!s.feature(kFeatureScreenshot) || !p.view) return dropped(s);
      if (s.ports.tasks) s.spawn_task(s.ports.tasks->screenshot(m.screenshot(), s.media.outbound), "screenshot");
      return;
    case Case::kRecording:
      if (!s.feature(kFeatureRecordingNotice) || !p.record) return dropped(s);
      if (m.recording().recording()) {
        // A recording needs a picture that decodes on its own to begin with, so a start asks every
        // stream for a key frame. A stop does not.
        for (auto& e : s.media.streams.entries) send_stream_command(e, stream_command::KeyFrame{});
      }
      s.report(activity::Recording{m.recording().recording()});
      return;
    case Case::kVoice:
      if (!s.feature(kFeatureVoice)) return dropped(s);
      viewer_voice(s, m.voice());
      return;
    case Case::kTerminal:
      if (!s.feature(kFeatureTerminal) || !p.terminal) return dropped(s);
      terminal_command(s, m.terminal());
      return;
    case Case::kStats: viewer_stats(s, m.stats()); return;
    case Case::kGoodbye: {
      const bool retry = m.goodbye().retry();
      // A viewer that means to return keeps its table entry; one that leaves for good gives it up.
      if (!retry && s.ports.table_entry) s.ports.table_entry->remove();
      s.record_close(CloseReason::CLOSE_REASON_NORMAL, "viewer.goodbye", retry,
                     ErrorKind::peer_closed("viewer said goodbye"));
      return;
    }
    case Case::kLinkLimits: {
      const std::size_t n =
          std::min<std::size_t>(s.ports.link ? s.ports.link->max_datagram_size() : 0, m.link_limits().max_datagram_bytes());
      // A limit below 1,200 bytes is not applied, and the previous one stays in force.
      if (n >= 1'200 && s.media.flow) s.media.flow->set_datagram_limit(n);
      return;
    }
    case Case::kScreenAck:
      if (!p.view) return dropped(s);
      to_stream(s, m.screen_ack().stream(), stream_command::ScreenAck{encoded(m.screen_ack())});
      return;
    case Case::kScreenReset:
      if (!p.view) return dropped(s);
      to_stream(s, m.screen_reset().stream(), stream_command::ScreenReset{encoded(m.screen_reset())});
      return;
    case Case::kScreenCredit:
      if (!p.view) return dropped(s);
      to_stream(s, m.screen_credit().stream(), stream_command::ScreenCredit{encoded(m.screen_credit())});
      return;
    case Case::kCandidates: {
      if (!s.feature(kFeaturePathUpgrade)) return dropped(s);
      if (!s.ports.path_upgrade) return;
      // Remembered before the offer so that the log line is written once, when holding begins, and
      // not for each further offer held.
      const bool was_holding = s.path_pacer.holding();
      if (auto now = s.path_pacer.offer(m.candidates(), s.clock.now())) {
        s.spawn_task(run_path_upgrade(s.ports.path_upgrade, std::move(*now)), "path-upgrade");
      } else if (!was_holding && s.path_pacer.holding()) {
        kSessionDispatchLog.info("path candidates held: the viewer restarts ICE faster than the host allows",
                                 kova_rt::log::kv("generation", m.candidates().generation()));
      }
      return;
    }
    case Case::kViewports:
      if (!p.view || !s.feature(kFeatureViewport)) return dropped(s);
      viewports(s, m.viewports());
      return;
    case Case::kEndSession:
      if (!m.end_session() || !s.feature(kFeatureSessions)) return dropped(s);
      end_kova_session(s);
      return;
    case Case::kExtension: {
      const auto& x = m.extension();
      // The critical mark may sit on the extension itself or on the message's scope; one of them
      // is enough for an answer.
      if (x.critical() || (m.has_scope() && m.scope().critical())) {
        kova::v1::ExtensionOffer offer;
        offer.set_namespace_(x.namespace_());
        offer.set_type(x.type());
        offer.set_version(x.version());
        // An extension has no feature id or version of its own here, so both are 0 and the copied
        // namespace, type and version tell the viewer what was refused.
        send_unsupported(s, 0, 0, std::move(offer));
      } else {
        dropped(s);
      }
      return;
    }
    case Case::kWake:
    case Case::kInputReset:
    case Case::kMediaClock:
    case Case::kAvSyncStats:
    case Case::kUnsupportedFeature: dropped(s); return;
  }
  // Every arm above returns, so only a case value outside them gets here, and it is counted like
  // other dropped messages.
  dropped(s);
}

}  // namespace kova_session
