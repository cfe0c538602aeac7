// From an admitted viewer to a running session: the daemon's MainLoop for
// the handshake. It builds the `Session` record from what the handshake
// gathered, gives a resumed session back its displays and settings, runs
// `session_main_loop`, and hands the handshake the close record, the input
// still held and a way to stop the session's streams, audio, call and tasks
// before the Goodbye.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kova_rt/clock.hpp"
#include "kova_session/host/display_service.hpp"
#include "kova_flow/media_flow.hpp"
#include "kova_session/handshake/handshake.hpp"
#include "kova_session/host/host_event.hpp"
#include "kova_session/loop/session.hpp"
#include "kova_session/media/session_media.hpp"
#include "kova_session/streams/tunnel.hpp"

namespace kova_session {

class FileWorker;

// What the daemon builds around each session besides what the handshake
// hands over. The display service, the display streams, the host events and
// the resource figures are a running host's and are constructor arguments,
// none of them empty. The media flow defaults to a pass-through flow sized
// to the link, and the input path, the voice port and the feature tasks to
// the session's own, when left empty.
struct SessionParts {
  SessionParts(std::shared_ptr<DisplayService> display_service, std::shared_ptr<DisplayStreams> displays,
               HostEventReceiver host_events, std::function<std::optional<kova::v1::HostResources>()> resources);

  std::shared_ptr<DisplayService> display_service;
  std::shared_ptr<DisplayStreams> displays;
  HostEventReceiver host_events;
  // The host's resource figures (the host context's `resources`).
  std::function<std::optional<kova::v1::HostResources>()> resources;

  std::shared_ptr<kova_flow::MediaFlow> flow;  // none: a pass-through flow
  std::shared_ptr<InputPath> input;
  std::shared_ptr<VoicePort> voice;
  std::shared_ptr<SessionTasks> tasks;
  std::optional<MicReceiver> mic;
  std::shared_ptr<FileWorker> file_worker;  // the console user's; none: no files
};

// What every session of the daemon shares. What a running session needs is
// given at construction, none of it empty; the tunnel policy and connector
// may be set after (without a connector every tunnel is answered
// "tunnel.unavailable").
struct SessionStartServices {
  SessionStartServices(kova_rt::Clock& clock, std::shared_ptr<SessionTable> sessions,
                       std::shared_ptr<KovaSessionTable> kova, std::shared_ptr<KeptRegistry> kept,
                       std::shared_ptr<MetricsSink> metrics, std::function<SessionParts(const HandshakeResult&)> parts);

  kova_rt::Clock& clock;
  const std::shared_ptr<SessionTable> sessions;
  const std::shared_ptr<KovaSessionTable> kova;  // the table the handshake joined
  const std::shared_ptr<KeptRegistry> kept;      // the handshake's
  const std::shared_ptr<MetricsSink> metrics;
  // Builds the parts of one session.
  const std::function<SessionParts(const HandshakeResult&)> parts;
  // Where the viewers' tunnels may lead, and what connects them. A session
  // whose parts bring no SessionTasks runs the real ones with these.
  TunnelPolicy tunnel_policy;
  std::shared_ptr<TunnelConnector> tunnel_connector = make_tcp_tunnel_connector();
  // The share every session's downloads yield to one another's video in.
  const std::shared_ptr<BulkShare> bulk_share = std::make_shared<BulkShare>();
};

// The session's entry in the table of resumable sessions, as the main loop
// keeps it fresh: last activity, settings, and removal when the session may
// no longer be resumed.
std::shared_ptr<SessionTableEntry> session_table_entry(std::shared_ptr<SessionTable> table, SessionId session_id);

// The MainLoop that runs the real session on each admitted viewer.
MainLoop session_main_loop_for(std::shared_ptr<const SessionStartServices> services);

}  // namespace kova_session
