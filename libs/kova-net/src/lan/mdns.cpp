/*
 * Advertises one device on the local network through an avahi responder that runs inside the
 * process. mdns_service builds the records, and MdnsAdvertiser::start checks the TXT sizes, moves
 * the records into an Impl and starts a thread that creates the responder and runs its poll loop.
 * start waits on a promise until the responder exists or has failed. Addresses and the service are
 * registered later, from avahi's state callback, so a failure there is only logged and never
 * reaches the caller. Destroying the advertiser ends the loop and joins the thread.
 */
#include "kova_net/lan/mdns.hpp"

#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "kova_rt/log.hpp"
#include "kova_trust/crypto/digests.hpp"

namespace kova_net {

namespace {

constexpr kova_rt::log::Logger kMdnsLog("kova_net::mdns");

// Avahi's own log lines go nowhere: failures are reported by us, once.
void quiet_avahi(AvahiLogLevel, const char*) {}

}  // namespace

// The return after the switch covers a value that matches no enumerator; the switch has no
// default.
std::string_view error_text(MdnsError e) noexcept {
  switch (e) {
    case MdnsError::TxtTooLong: return "TXT property too long";
    case MdnsError::NoResponder: return "mDNS responder could not start";
    case MdnsError::Registration: return "mDNS service registration failed";
  }
  return "mDNS service registration failed";
}

// Unpadded base32, taking five bits at a time from the top of the pending bits. The single byte
// 0xff gives 31 ('7') with three bits left, and those are shifted up to 28 ('4'), so the result is
// "74". Empty input gives an empty string.
std::string base32_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    // Old bits are never masked off: at most twelve are pending here, and the ones already used
    // fall off the top of the unsigned buffer.
    buffer = buffer << 8 | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

MdnsService mdns_service(std::string_view device_id, std::uint16_t port, std::span<const IpAddr> addrs,
                         std::span<const std::uint8_t> spki, const std::optional<std::string>& display_name) {
  MdnsService s;
  s.instance = std::string(device_id);
  s.host_label = "kova-" + std::string(device_id);
  s.port = port;
  // Duplicates are dropped and the first occurrence keeps its place, so each address is registered
  // once.
  for (const IpAddr& a : addrs)
    if (std::find(s.addrs.begin(), s.addrs.end(), a) == s.addrs.end()) s.addrs.push_back(a);
  const auto fp = kova_trust::crypto::key_fingerprint(spki);
  s.txt = {{"v", "1"}, {"id", std::string(device_id)}, {"fp", base32_lower(fp)}};
  // The name property is left out altogether when there is no display name, rather than sent
  // empty.
  if (display_name) s.txt.emplace_back("name", *display_name);
  return s;
}

// Lives on the heap at a fixed address, because the thread and avahi's callbacks hold a raw
// pointer to it.
struct MdnsAdvertiser::Impl {
  MdnsService service;
  // Created on the thread and freed by the destructor after the join; null when the start failed.
  AvahiSimplePoll* poll = nullptr;
  AvahiServer* server = nullptr;
  AvahiSEntryGroup* group = nullptr;
  std::atomic<bool> reported{false};
  std::thread thread;

  // Once per advertiser: a failure is not the daemon's business beyond this.
  void report(const char* what, int err) {
    // The exchange hands back the previous value, so only the first failure gets past it,
    // whichever step it came from.
    if (!reported.exchange(true))
      kMdnsLog.debug("mDNS advertisement failed", kova_rt::log::kv("step", what),
                     kova_rt::log::kv("error", avahi_strerror(err)));
  }

  static void on_group(AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState state, void* self) {
    auto* me = static_cast<Impl*>(self);
    if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE)
      me->report("registration", avahi_server_errno(me->server));
  }

  // Runs on the responder thread once the host name is established.
  void register_service(AvahiServer* s) {
    // A repeated RUNNING state finds the group already set and adds nothing. The same holds after
    // a failed registration, which is therefore not retried.
    if (group) return;
    group = avahi_s_entry_group_new(s, &Impl::on_group, this);
    if (!group) return report("group", avahi_server_errno(s));
    // Must match the host name given to the server in start, which is the same label without the
    // domain.
    const std::string host = service.host_label + ".local";
    for (const IpAddr& ip : service.addrs) {
      AvahiAddress a{};
      if (ip.v6) {
        a.proto = AVAHI_PROTO_INET6;
        std::copy(ip.bytes.begin(), ip.bytes.end(), a.data.ipv6.address);
      } else {
        a.proto = AVAHI_PROTO_INET;
        // The IPv4 address sits in the first four bytes, already in the network order avahi
        // expects.
        std::copy_n(ip.bytes.begin(), 4, reinterpret_cast<std::uint8_t*>(&a.data.ipv4.address));
      }
      // Only our own records: the host name may already carry addresses the
      // responder found, so the reverse entry is not claimed.
      const int r = avahi_server_add_address(s, group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                             AVAHI_PUBLISH_NO_REVERSE, host.c_str(), &a);
      // Returning before the commit leaves the group unpublished, so a partial record set is never
      // announced.
      if (r < 0) return report("address", r);
    }
    AvahiStringList* txt = nullptr;
    // Avahi prepends each pair to the list, so walking backwards keeps the order of service.txt.
    for (auto it = service.txt.rbegin(); it != service.txt.rend(); ++it)
      txt = avahi_string_list_add_pair(txt, it->first.c_str(), it->second.c_str());
    const int r = avahi_server_add_service_strlst(s, group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                  static_cast<AvahiPublishFlags>(0), service.instance.c_str(),
                                                  std::string(kMdnsServiceType).c_str(), nullptr, host.c_str(),
                                                  service.port, txt);
    // Freed before the result is looked at, so the failing path releases the list too.
    avahi_string_list_free(txt);
    if (r < 0) return report("service", r);
    // A successful commit only begins the registration; a later collision or failure arrives in
    // on_group.
    if (const int c = avahi_s_entry_group_commit(group); c < 0) report("commit", c);
  }

  static void on_server(AvahiServer* s, AvahiServerState state, void* self) {
    auto* me = static_cast<Impl*>(self);
    if (state == AVAHI_SERVER_RUNNING) me->register_service(s);
    if (state == AVAHI_SERVER_COLLISION || state == AVAHI_SERVER_FAILURE)
      me->report("responder", avahi_server_errno(s));
  }

  // The order matters: quit makes the loop return, the join waits while the thread frees the group
  // and the server, and only then may the poll object they depend on go.
  ~Impl() {
    if (poll) avahi_simple_poll_quit(poll);
    if (thread.joinable()) thread.join();
    if (poll) avahi_simple_poll_free(poll);
  }
};

MdnsAdvertiser::MdnsAdvertiser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MdnsAdvertiser::~MdnsAdvertiser() = default;

std::expected<std::unique_ptr<MdnsAdvertiser>, MdnsError> MdnsAdvertiser::start(MdnsService service) {
  // A property is sent as key=value, so the sign counts for one byte: "v" and "1" take 3. Checked
  // before any thread exists.
  for (const auto& [k, v] : service.txt)
    if (k.size() + 1 + v.size() > kMaxTxtProperty) return std::unexpected(MdnsError::TxtTooLong);

  // This setting is global to the process, not tied to one advertiser.
  avahi_set_log_function(&quiet_avahi);
  auto impl = std::make_unique<Impl>();
  impl->service = std::move(service);
  Impl* me = impl.get();
  std::promise<bool> started;
  auto ready = started.get_future();
  // The thread is created here, so it lives in the caller's namespace; every
  // avahi call happens on it.
  me->thread = std::thread([me, started = std::move(started)]() mutable {
    me->poll = avahi_simple_poll_new();
    if (!me->poll) {
      started.set_value(false);
      return;
    }
    AvahiServerConfig cfg;
    avahi_server_config_init(&cfg);
    // avahi_server_config_free releases this string with avahi's allocator, hence avahi_strdup.
    cfg.host_name = avahi_strdup(me->service.host_label.c_str());
    cfg.publish_hinfo = 0;
    cfg.publish_workstation = 0;
    cfg.publish_domain = 0;
    // The service's host carries the endpoint's addresses, not every
    // interface's.
    cfg.publish_addresses = 0;
    int err = 0;
    me->server = avahi_server_new(avahi_simple_poll_get(me->poll), &cfg, &Impl::on_server, me, &err);
    avahi_server_config_free(&cfg);
    if (!me->server) {
      me->report("responder", err);
      // Freed and cleared here so that ~Impl neither quits nor frees it again.
      avahi_simple_poll_free(me->poll);
      me->poll = nullptr;
      started.set_value(false);
      return;
    }
    // Set only after poll and server are stored, so the starting thread sees both once get
    // returns.
    started.set_value(true);
    avahi_simple_poll_loop(me->poll);
    // The group belongs to the server, so it goes first.
    if (me->group) avahi_s_entry_group_free(me->group);
    avahi_server_free(me->server);
  });
  if (!ready.get()) {
    me->thread.join();
    return std::unexpected(MdnsError::NoResponder);
  }
  return std::unique_ptr<MdnsAdvertiser>(new MdnsAdvertiser(std::move(impl)));
}

}  // namespace kova_net
