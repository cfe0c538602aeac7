// A viewer of our own: the client side of a session over the client side of a
// link. It opens the control stream, sends ViewerHello, authenticates by
// password or one-time code (OPAQUE, with a TOTP code when asked), by
// approval or by device grant, records what the host answers, runs the
// viewer's actions (terminals, tunnels, files, clipboard, chat, screenshots,
// audio, resume, join; viewer_actions.hpp), can stay connected while counting
// or decoding datagrams, and ends with a Goodbye.
//
// A session runs on the strand of the task that awaits run_viewer; the tasks
// it starts share that strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova/v1/audio.kova.hpp"
#include "kova/v1/auth.kova.hpp"
#include "kova/v1/enums.kova.hpp"
#include "kova/v1/hello.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/viewer_message.kova.hpp"
#include "kova/v1/session.kova.hpp"
#include "kova_view/live_input.hpp"
#include "kova_view/video_receiver.hpp"
#include "kova/v1/terminal.kova.hpp"
#include "kova_net/link.hpp"
#include "kova_rt/clock.hpp"
#include "kova_trust/opaque/opaque_suite.hpp"

namespace kova_view {

class HostStreams;

// Join: no authentication of its own; admitted by the kova session it names.
enum class ViewerAuth : std::uint8_t { Password, OneTimeCode, Approval, Grant, Silent, Join };

// The viewer's control stream as a scripted phase uses it.
class ViewerControl {
 public:
  virtual ~ViewerControl() = default;
  virtual boost::asio::awaitable<std::expected<void, std::string>> send(const kova::v1::ViewerMessage& m) = 0;
  // The next host message, or why none came within `limit`.
  virtual boost::asio::awaitable<std::expected<kova::v1::HostMessage, std::string>> next(kova_rt::Duration limit) = 0;
};

// Runs right after SessionReady with the link and the control stream; its
// text, when not empty, is the session's failure.
using ViewerScript =
    std::function<boost::asio::awaitable<std::string>(std::shared_ptr<kova_net::Link>, ViewerControl&)>;

// A further link to the same host, connected and the host's key pinned.
using ViewerConnect =
    std::function<boost::asio::awaitable<std::expected<std::shared_ptr<kova_net::Link>, std::string>>()>;

// Prints one result: a key and its value, one line each.
using ViewerResultSink = std::function<void(const std::string& key, const std::string& value)>;

// What an action works with: the running session (the current one after a
// resume), its control stream and the host's own streams.
class ViewerSession {
 public:
  virtual ~ViewerSession() = default;
  virtual std::shared_ptr<kova_net::Link> link() = 0;
  virtual kova_rt::Clock& clock() = 0;
  virtual const kova::v1::HostHello& hello() const = 0;
  virtual const kova::v1::SessionReady& ready() const = 0;
  // Offered by this viewer and by the host, with a version other than 0.
  virtual bool negotiated(kova::v1::Feature feature) const = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> send(const kova::v1::ViewerMessage& m) = 0;
  // The next host message within `limit`, nullopt when none came. An error
  // when the control stream ended or the host said goodbye (which is
  // recorded and printed). Chat lines are printed as they pass.
  virtual boost::asio::awaitable<std::expected<std::optional<kova::v1::HostMessage>, std::string>> next(
      kova_rt::Duration limit) = 0;
  // The streams the host opens on this link (file data, blobs).
  virtual HostStreams& streams() = 0;
  // The host's audio stream as last announced and not stopped since.
  virtual std::optional<kova::v1::AudioStreamStart> audio_started() const = 0;
  // A datagram of the current link that an action read but does not handle
  // (the audio reader's video): the stay takes these first, in the order
  // they came, so a key frame that came during an action is not lost.
  virtual void set_aside(kova_net::LinkBytes datagram) = 0;
  // Prints and records one result.
  virtual void result(std::string key, std::string value) = 0;
  // Leaves with a Goodbye that asks the host to keep the session and comes
  // back on a new link with the resume token; an error says why not. With
  // `dropped`, the old link is left as a lost one is, open and silent, so the
  // host still counts its session when the viewer comes back.
  virtual boost::asio::awaitable<std::expected<void, std::string>> resume(bool dropped = false) = 0;
};

// One feature run after SessionReady; its text, when not empty, is the
// session's failure.
using ViewerAction = std::function<boost::asio::awaitable<std::string>(ViewerSession&)>;

struct ViewerOptions {
  kova::v1::SessionPurpose purpose = kova::v1::SessionPurpose::SESSION_PURPOSE_DESKTOP;
  std::string display_name = "kova-viewer";
  // The viewer's own SubjectPublicKeyInfo, as its TLS certificate carries it.
  std::vector<std::uint8_t> viewer_key;
  // Offered features; empty: session resume (34) only.
  std::vector<kova::v1::FeatureVersion> features;
  // The frame rate the viewer asks for (0: the host's default).
  std::uint32_t max_fps = 0;
  // Declared video decoders.
  std::vector<kova::v1::DecoderCaps> decoders;
  std::string resume_token;
  ViewerAuth auth = ViewerAuth::Approval;
  std::string secret;  // password or one-time code
  std::optional<std::string> totp;
  kova_trust::KeyStretch stretch = kova_trust::argon2id_stretch;
  // Open the control stream but send nothing at all.
  bool send_hello = true;
  // After SessionReady: ask to see every display of the host's layout.
  bool show_displays = false;
  // During the stay: decode the video (with the reference viewer's answers
  // going back to the host) instead of only counting datagrams.
  std::optional<VideoOptions> video;
  // Once the first picture is decoded: a key press and release, a click at
  // the middle of the first display, and a text, as one input batch.
  bool send_input = false;
  // During a decoding stay: a window's input, sent as input batches; the
  // stay also ends once the window is done with it.
  std::shared_ptr<LiveInput> live_input;
  // After SessionReady, before the stay: the scripted phase.
  ViewerScript script;
  // After the script, in order; the first that fails ends the session.
  std::vector<ViewerAction> actions;
  // Results as they come (they are also kept in the report).
  ViewerResultSink on_result;
  // The host's path candidates during the session; what it returns is sent
  // back as the viewer's own. Without it they are ignored.
  std::function<std::optional<kova::v1::PathCandidates>(const kova::v1::PathCandidates&)> on_path_candidates;
  // Opens further links to the host: a resume, a joined connection.
  ViewerConnect connect;
  // Sent as ViewerHello.kova_session: a kova session of this viewer to
  // start or join (16 bytes; empty: none).
  std::vector<std::uint8_t> kova_session;
  // Sent as ViewerHello.terminal_service_id: the terminals an earlier
  // connection of this viewer left kept (empty: none).
  std::vector<std::uint8_t> terminal_service_id;
  // Ask for the host's sound (settings and audio abilities in the hello).
  bool audio = false;
  // When the host ends the session during the stay, come back with the
  // resume token instead of ending.
  bool resume_on_goodbye = false;
  // After SessionReady: stay this long, counting datagrams, then say goodbye.
  kova_rt::Duration stay{};
  // The stay starts before the actions and goes on while they run; it ends
  // once they are done and `stay` has passed. The actions must leave the
  // control stream and the datagrams to it, as file transfers do.
  bool stay_beside_actions = false;
  // Ends the stay early (an interrupted viewer) once it returns true; the
  // report then holds what the stay saw until then.
  std::function<bool()> stop_stay;
  // During a decoding stay: a PING this often, as a viewer that speaks on a
  // schedule of its own; zero for none.
  kova_rt::Duration ping_every{};
  bool goodbye = true;
  // The goodbye asks the host to keep the session for a resume.
  bool come_back = false;
  // The longest wait for any one host message.
  kova_rt::Duration patience = std::chrono::seconds(40);
};

struct ViewerReport {
  std::optional<kova::v1::HostHello> hello;
  std::vector<kova::v1::AuthPrompt> prompts;
  bool got_ke2 = false;
  // The last AuthResult the host sent (success or failure).
  std::optional<kova::v1::AuthResult> result;
  std::optional<kova::v1::SessionReady> ready;
  // When the first SessionReady arrived (steady clock).
  std::optional<std::chrono::steady_clock::time_point> ready_at;
  std::optional<kova::v1::Goodbye> goodbye;
  std::size_t datagrams = 0;
  std::optional<VideoReport> video;
  bool input_sent = false;
  // Every result printed, in order.
  std::vector<std::pair<std::string, std::string>> results;
  // Sessions resumed with their token.
  std::size_t resumed = 0;
  // What went wrong, plainly; empty when the session went as asked.
  std::string failure;
  bool ok() const { return failure.empty(); }
};

// Runs one session over `link` (already connected, the host's key pinned).
boost::asio::awaitable<ViewerReport> run_viewer(std::shared_ptr<kova_net::Link> link, kova_rt::Clock& clock,
                                                     ViewerOptions options);

// Leaves (or, `dropped`, loses its link) and comes back with the resume
// token (ViewerSession::resume); prints resumed=1 and the window.
ViewerAction resume_action(bool dropped = false);

// After a resume over a lost link (resume_action(true)): what the host still
// does with the link left behind. Waits up to `wait` there for the host's
// goodbye (lost_goodbye=, its reason or "none"), then asks it for every
// display of its layout (lost_select=sent, or "not sent" when the link
// takes nothing more) and counts for `wait` what the host still sends on it
// (lost_answers=<count> and the count of each kind: stats, layout,
// video_start, other), and says whether its control stream has ended
// (lost_stream=ended or open) and how many datagrams came on the link once
// the host's Goodbye there had (lost_datagrams_after_goodbye=). Fails only
// when no link was left behind.
ViewerAction left_behind_action(kova_rt::Duration wait);

// A second connection of this viewer joins the session's kova session (the
// options' kova_session) without authenticating again; a chat line sent on it
// must reach the first connection. Prints join=admitted, whether the kova
// session was found again, and join_chat=relayed.
ViewerAction join_action();

// An AuthResult in words, for messages.
std::string describe(const kova::v1::AuthResult& result);

// A tunnel the viewer opened: the host's answer and the stream's halves,
// on which the service's bytes follow the answer.
struct ViewerTunnel {
  kova::v1::TunnelResult result;
  std::unique_ptr<kova_net::LinkSend> send;
  std::unique_ptr<kova_net::LinkRecv> recv;
};

// Opens a stream to the host asking for a tunnel to `host`:`port` and reads
// the host's TunnelResult; an error says what went wrong on the way.
boost::asio::awaitable<std::expected<ViewerTunnel, std::string>> open_tunnel(std::shared_ptr<kova_net::Link> link,
                                                                             std::string host, std::uint32_t port);

}  // namespace kova_view
