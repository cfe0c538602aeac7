// The tests' way into the hub's private state, for set-ups no operation
// makes (a holder without an arbiter step, a stream without a start, an
// agent gone without its clean-up) and for reading what no snapshot shows.
// The strand-owned parts are reached on the hub's strand only, as the hub
// reaches them.
#pragma once

#include "kova_host/service/hub.hpp"

namespace kova_host::service {

class HubTestAccess {
 public:
  static arbiter::ArbiterState& console(AgentHub& hub) { return on_strand(hub).console_; }
  static std::map<std::uint64_t, AgentEntry>& agents(AgentHub& hub) { return on_strand(hub).agents_; }
  static std::unordered_map<std::uint8_t, DisplayStream>& streams(AgentHub& hub) { return on_strand(hub).streams_; }
  static KeptDisplay& kept(AgentHub& hub) { return on_strand(hub).kept_; }
  static WorkerLinks& worker_links(AgentHub& hub) { return on_strand(hub).worker_links_; }
  static const AudioLeaseTable& audio_leases(AgentHub& hub) { return on_strand(hub).audio_leases_; }
  static const std::map<std::uint64_t, std::weak_ptr<DesktopBinding>>& desktops(AgentHub& hub) {
    return on_strand(hub).desktops_;
  }
  static std::uint8_t next_stream_id(AgentHub& hub) { return on_strand(hub).next_stream_id_; }

  // What the strand publishes after a change made here.
  static void publish_holder(AgentHub& hub) { on_strand(hub).publish_holder(); }
  static void publish_directory(AgentHub& hub) { on_strand(hub).publish_directory(); }

  // The holder's permission flags and their change signal, as a report sets them.
  static void store_holder_permissions(AgentHub& hub, const AgentPermissions& flags) {
    hub.holder_permissions_.store(flags);
  }
  static void notify_permissions_changed(AgentHub& hub) { hub.permissions_changed_.notify_one(); }

  // Senders of the broadcasts, as the agent's reports feed them.
  static kova_session::HostEventSender host_changes(AgentHub& hub) { return hub.host_changes_; }
  static kova_rt::broadcast::Sender<kova_session::AudioBlock> microphone(AgentHub& hub) { return hub.microphone_; }
  static kova_rt::broadcast::Sender<AudioFailure> audio_failures(AgentHub& hub) { return hub.audio_failures_; }

 private:
  static AgentHub& on_strand(AgentHub& hub) {
    kova_rt::assert_on(hub.strand_);
    return hub;
  }
};

}  // namespace kova_host::service
