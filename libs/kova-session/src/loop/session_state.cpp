/*
 * Holds the small pieces of state a session's loop consults: the close record, the clipboard
 * offers in both directions, the call state, host signals, statistics and the membership in a
 * shared session table. Time is passed in where it matters, and many methods answer whether the
 * caller should act now. A viewer's clipboard offer is set first, its large parts are claimed, the
 * data is taken in piece by piece, and the finished set is handed out once, leaving a digest that
 * recognises its echo. Table entries are changed inside a callback and announced after it.
 */
#include "kova_session/loop/session_state.hpp"

#include <algorithm>
#include <utility>

#include "kova_session/files/clip.hpp"
#include "kova_session/kept/chat.hpp"
#include "kova_session/streams/stream_writer.hpp"

namespace kova_session {

void SessionClose::record(kova::v1::CloseReason reason, std::string text, bool resumable,
                          std::optional<ErrorKind> error) {
  // The first reason wins, so errors that follow from the closing itself cannot hide its cause.
  if (closed_) return;
  closed_ = true;
  record_ = CloseRecord{reason, std::move(text), resumable, std::move(error), std::nullopt};
}

void SessionClose::record_replaced(const std::array<std::uint8_t, 16>& successor) {
  // Needed besides the check in record: without it, the successor would be written onto a close
  // that had another reason.
  if (closed_) return;
  record(kova::v1::CloseReason::CLOSE_REASON_REPLACED, "host.session_replaced", false, std::nullopt);
  record_.replaced_by = successor;
}

std::array<std::uint8_t, 32> clipboard_digest(std::span<const ClipData> formats) {
  return clip::digest_formats(formats);
}

ClipboardOffers::ClipboardOffers() : ClipboardOffers(kova_rt::watch::channel<std::uint64_t>(0)) {}

// Takes the pair as one argument so that both ends of the same channel can be moved into separate
// members.
ClipboardOffers::ClipboardOffers(
    std::pair<kova_rt::watch::Sender<std::uint64_t>, kova_rt::watch::Receiver<std::uint64_t>> live)
    : live_tx_(std::move(live.first)), live_rx_(std::move(live.second)) {}

// Publishes the id of the offer that still awaits data, or 0 for none. Watchers are woken only
// when that value changes.
void ClipboardOffers::set_live() {
  const std::uint64_t live = viewer_ && !viewer_->pending.empty() ? viewer_->id : 0;
  if (live_tx_.get() != live) live_tx_.send(live);
}

void ClipboardOffers::set_viewer_offer(ViewerOffer offer, kova_rt::Instant now) {
  viewer_ = std::move(offer);
  // A new counter instead of a zeroed one: transfers of the previous offer still hold the old
  // counter and must not count as progress here.
  received_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  received_seen_ = 0;
  progress_at_ = now;
  set_live();
}

void ClipboardOffers::cancel_request(std::uint64_t request) {
  if (viewer_) std::erase_if(viewer_->pending, [&](const auto& r) { return r.request == request; });
  set_live();
}

std::optional<ClipboardOffers::BlobClaim> ClipboardOffers::claim_blob(std::uint64_t request, std::uint64_t size) {
  if (!viewer_) return std::nullopt;
  auto it = std::find_if(viewer_->pending.begin(), viewer_->pending.end(),
                         [&](const auto& p) { return p.request == request; });
  // A claim needs the announced size and no transfer already holding the request.
  if (it == viewer_->pending.end() || !it->stream.expired() || it->size != size) return std::nullopt;
  auto token = std::make_shared<const bool>(true);
  // The pending entry keeps a weak reference to the token. While the claim lives, a second one is
  // refused; once it is dropped, the request can be claimed again.
  it->stream = token;
  return BlobClaim{*it, std::move(token), viewer_->id, received_, live_rx_};
}

bool ClipboardOffers::take_viewer_data(std::uint64_t request, std::vector<std::uint8_t> bytes) {
  if (!viewer_) return false;
  auto it = std::find_if(viewer_->pending.begin(), viewer_->pending.end(),
                         [&](const auto& p) { return p.request == request; });
  if (it == viewer_->pending.end()) return false;
  // Moved out before the erase, which invalidates the iterator.
  std::string mime = std::move(it->mime);
  viewer_->pending.erase(it);
  viewer_->ready.push_back({std::move(mime), std::move(bytes)});
  set_live();
  return true;
}

std::optional<std::vector<ClipData>> ClipboardOffers::take_complete_viewer_offer() {
  if (!viewer_ || !viewer_->pending.empty() || viewer_->ready.empty()) return std::nullopt;
  // Emptying the ready list makes a second call return nothing, so an offer is delivered once.
  std::vector<ClipData> formats = std::exchange(viewer_->ready, {});
  // Noted before the formats are handed out, so that echoes_own_write knows them when the host
  // clipboard is read back.
  echo_digest_ = clipboard_digest(formats);
  return formats;
}

bool ClipboardOffers::end_stalled_viewer_offer(kova_rt::Instant now) {
  if (!viewer_ || viewer_->pending.empty()) return false;
  const std::uint64_t received = received_->load(std::memory_order_relaxed);
  // Any change in the byte count restarts the stall period, so a slow transfer survives as long as
  // something arrives between checks.
  if (received != received_seen_) {
    received_seen_ = received;
    progress_at_ = now;
    return false;
  }
  if (now - progress_at_ < kClipOfferStall) return false;
  // The id stays, so that the same offer cannot come again.
  viewer_->pending.clear();
  viewer_->ready.clear();
  viewer_->ready.shrink_to_fit();
  // Publishes 0, which tells holders of a claim that the offer is over.
  set_live();
  return true;
}

bool ClipboardOffers::echoes_own_write(std::span<const ClipData> formats) const {
  return echo_digest_ && *echo_digest_ == clipboard_digest(formats);
}

std::uint64_t ClipboardOffers::keep_host_offer(std::vector<ClipData> formats) {
  // Ids start at 1. Keeping a new offer replaces the old one, so requests that name the earlier id
  // find nothing.
  const std::uint64_t id = ++host_counter_;
  host_ = HostOffer{id, std::move(formats)};
  return id;
}

const ClipData* ClipboardOffers::host_format(std::uint64_t offer, std::string_view mime) const {
  if (!host_ || host_->id != offer) return nullptr;
  auto it = std::find_if(host_->formats.begin(), host_->formats.end(), [&](const auto& f) { return f.mime == mime; });
  // Points into the kept offer and is valid only until the next keep_host_offer.
  return it == host_->formats.end() ? nullptr : &*it;
}

bool SessionCall::set(std::int32_t state) {
  if (state == state_) return false;
  state_ = state;
  return true;
}

std::optional<kova::v1::TextFocus> HostSignals::take_focus(kova_rt::Instant now) {
  if (!pending_focus_) return std::nullopt;
  // The pending focus is left in place, so a later call sends it once the interval is over.
  if (last_focus_sent_ && now - *last_focus_sent_ < kTextFocusInterval) return std::nullopt;
  last_focus_sent_ = now;
  return std::exchange(pending_focus_, std::nullopt);
}

std::optional<kova_rt::mpsc::Receiver<host_event::CursorShape>> HostSignals::push_cursor_shape(
    host_event::CursorShape shape) {
  std::optional<kova_rt::mpsc::Receiver<host_event::CursorShape>> started;
  // A receiver is returned only when a channel had to be made, at first or after the old receiver
  // went away. The caller must then start reading from it.
  if (!cursor_shapes_ || cursor_shapes_->is_closed()) {
    auto [tx, rx] = kova_rt::mpsc::channel<host_event::CursorShape>(kCursorQueue);
    cursor_shapes_ = std::move(tx);
    started = std::move(rx);
  }
  // Never waits: a shape that finds the queue full is dropped.
  (void)cursor_shapes_->try_send(std::move(shape));
  return started;
}

bool HostSignals::unsupported_due(kova_rt::Instant now) {
  if (last_unsupported_ && now - *last_unsupported_ < std::chrono::seconds(1)) return false;
  last_unsupported_ = now;
  return true;
}

bool SessionStatistics::route_changed(std::uint32_t index) {
  if (route_index_ == index) return false;
  route_index_ = index;
  return true;
}

bool SessionStatistics::due(kova_rt::Instant now) {
  if (last_stats_ && now - *last_stats_ < kStatsInterval) return false;
  last_stats_ = now;
  return true;
}

const stats::ViewerFigures& SessionStatistics::fold_viewer(kova_rt::Instant now) {
  viewer_figures_ = viewer_report_ ? stats::record_viewer_stats(viewer_window_, *viewer_report_, now)
                                   : viewer_window_.figures(now);
  // Cleared so that one viewer report is not counted twice.
  viewer_report_.reset();
  return viewer_figures_;
}

void SessionStatistics::count_capture_restart() {
  // Stops at the maximum instead of wrapping to 0.
  if (capture_restarts_ != UINT32_MAX) ++capture_restarts_;
}

void KovaMembership::join(JoinedSession joined, std::shared_ptr<KovaSessionTable> table) {
  joined_ = std::move(joined);
  table_ = std::move(table);
}

bool KovaMembership::relay_chat(std::string_view text, bool from_viewer) {
  if (!joined_ || !table_) return false;
  kova_session::relay_chat(*table_, joined_->handle, from_viewer ? std::optional(joined_->connection) : std::nullopt,
                           text, from_viewer);
  return true;
}

void KovaMembership::record_call(std::int32_t state, kova_rt::Instant now) {
  if (!joined_ || !table_) return;
  auto& table = *table_;
  const kova_rt::Duration keep = table.keep();  // before with_entry: it takes the table lock
  const std::int64_t wall_ms = unix_ms(table.clock().wall_now());
  std::optional<KovaSessionSummary> summary;
  table.with_entry(joined_->handle, [&](KovaSessionEntry& entry) {
    entry.call = static_cast<CallState>(state);
    entry.call_changed_unix_ms = wall_ms;
    summary = entry.summary(keep, now, wall_ms, *table.kept());
  });
  // Sent after the callback has returned, outside the table lock.
  if (summary) table.broadcast(KovaSessionChanged{std::move(*summary)});
}

void KovaMembership::narrow_grants(const Permissions& turned_off, const Permissions& now, std::int32_t auth_method,
                                   kova_rt::Instant at) {
  if (!joined_ || !table_) return;
  auto& table = *table_;
  const kova_rt::Duration keep = table.keep();  // before with_entry: it takes the table lock
  const auto wall =
      std::chrono::duration_cast<std::chrono::milliseconds>(table.clock().wall_now().time_since_epoch());
  const std::int64_t wall_ms = std::max<std::int64_t>(0, wall.count());
  std::optional<KovaSessionSummary> summary;
  table.with_entry(joined_->handle, [&](KovaSessionEntry& entry) {
    for (auto& record : entry.grants) {
      // Every grant loses what was turned off; the one for the current sign-in method then gains
      // what is allowed now.
      record.granted = permissions_without(record.granted, turned_off);
      if (static_cast<std::int32_t>(record.key) == auth_method) {
        record.permissions = permissions_or(record.permissions, now);
        record.granted = permissions_or(record.granted, now);
      }
    }
    entry.last_active_unix_ms = wall_ms;
    summary = entry.summary(keep, at, wall_ms, *table.kept());
  });
  if (summary) table.broadcast(KovaSessionChanged{std::move(*summary)});
}

void KovaMembership::finish() {
  if (!joined_) return;
  if (table_) {
    // The entry may already have been taken by someone else, in which case there is nothing to
    // finish.
    if (auto entry = table_->take(joined_->handle)) table_->finish_kova_session(std::move(*entry));
  }
  joined_.reset();
}

}  // namespace kova_session
