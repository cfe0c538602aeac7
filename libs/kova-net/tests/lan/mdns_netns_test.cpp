// The mDNS advertisement as a browser on the same link sees it: a responder
// in one namespace, an avahi-core browser in another, joined by a veth pair.
#include <avahi-common/address.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-core/core.h>
#include <avahi-core/lookup.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "kova_net/lan/mdns.hpp"
#include "kova_test/netns.hpp"

namespace kova_net {
namespace {

using namespace std::chrono_literals;

// An avahi-core browser on a thread of its own (in the namespace of the
// thread that makes it): resolves "_kova._udp" services and reads the TTLs
// of their records.
class Browser {
 public:
  // What has been learned so far. A port of 0 means the service is not resolved yet, while ttl may
  // already hold entries by then.
  struct Found {
    std::string name, host, address;
    std::uint16_t port = 0;
    std::map<std::string, std::string> txt;
    std::map<std::uint16_t, std::uint32_t> ttl;  // by record type
  };

  // The thread starts in the constructor body, when all members are initialised, and takes on the
  // creating thread's network namespace.
  Browser() {
    thread_ = std::thread([this] { run(); });
  }
  // Covers both orders of events. If run() has already published poll_, the loop is told to quit
  // here; if not, run() finds stop_ set and quits the poll itself. The join comes before any
  // member is destroyed and outside the lock, which run() takes again on its way out.
  ~Browser() {
    {
      std::lock_guard l(m_);
      if (poll_) avahi_simple_poll_quit(poll_);
      stop_ = true;
    }
    thread_.join();
  }

  // The service with its TXT, SRV and address TTLs, once all are known.
  std::optional<Found> wait(std::chrono::seconds limit) {
    std::unique_lock l(m_);
    // The four TTLs are PTR, TXT, SRV and A. They arrive from separate record browsers in no fixed
    // order, so both the port and the count are checked.
    cv_.wait_for(l, limit, [&] { return found_.port != 0 && found_.ttl.size() >= 4; });
    if (found_.port == 0 || found_.ttl.size() < 4) return std::nullopt;
    return found_;
  }

 private:
  void run() {
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    {
      std::lock_guard l(m_);
      poll_ = poll;
      // A quit requested before the loop starts is remembered by the poll, so the loop below
      // returns at once.
      if (stop_) avahi_simple_poll_quit(poll);
    }
    AvahiServerConfig cfg;
    avahi_server_config_init(&cfg);
    // Has to be an avahi allocation, because avahi_server_config_free releases it.
    cfg.host_name = avahi_strdup("viewer");
    // The viewer publishes no records of its own; it only looks.
    cfg.publish_hinfo = cfg.publish_workstation = cfg.publish_domain = cfg.publish_addresses = 0;
    int err = 0;
    server_ = avahi_server_new(avahi_simple_poll_get(poll), &cfg, nullptr, nullptr, &err);
    // The server keeps its own copy of the configuration, so this one can go whether or not the
    // server started.
    avahi_server_config_free(&cfg);
    if (server_) {
      browser_ = avahi_s_service_browser_new(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, "_kova._udp", nullptr,
                                             static_cast<AvahiLookupFlags>(0), &Browser::on_service, this);
      avahi_simple_poll_loop(poll);
      // Reached when the loop has ended, so no callback can run any more. Everything made from the
      // server is freed before the server itself.
      for (auto* r : records_) avahi_s_record_browser_free(r);
      if (resolver_) avahi_s_service_resolver_free(resolver_);
      if (browser_) avahi_s_service_browser_free(browser_);
      avahi_server_free(server_);
    }
    // Freeing the poll and clearing poll_ under the lock keeps the destructor from quitting a poll
    // that is already gone.
    std::lock_guard l(m_);
    avahi_simple_poll_free(poll);
    poll_ = nullptr;
  }

  // Called from avahi callbacks, which run on the browser thread, so records_ needs no lock. The
  // record browser holds its own reference to the key, and the one made here is released.
  void watch(const std::string& name, std::uint16_t type) {
    AvahiKey* k = avahi_key_new(name.c_str(), 1 /* IN */, type);
    records_.push_back(avahi_s_record_browser_new(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, k,
                                                  AVAHI_LOOKUP_USE_MULTICAST, &Browser::on_record, this));
    avahi_key_unref(k);
  }

  static void on_service(AvahiSServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                         const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* self) {
    auto* me = static_cast<Browser*>(self);
    // Only the first service seen is followed; once resolver_ is set, later ones are ignored.
    if (event != AVAHI_BROWSER_NEW || me->resolver_) return;
    me->resolver_ = avahi_s_service_resolver_new(me->server_, iface, proto, name, type, domain, AVAHI_PROTO_INET,
                                                 static_cast<AvahiLookupFlags>(0), &Browser::on_resolved, me);
    // Gives for example "123456789._kova._udp.local". The name is used unescaped, which suits a
    // plain label like this one.
    const std::string full = std::string(name) + "._kova._udp.local";
    me->watch("_kova._udp.local", 12);  // PTR
    me->watch(full, 16);                 // TXT
    me->watch(full, 33);                 // SRV
  }

  static void on_resolved(AvahiSServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                          const char* name, const char*, const char*, const char* host, const AvahiAddress* a,
                          std::uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* self) {
    if (event != AVAHI_RESOLVER_FOUND) return;
    auto* me = static_cast<Browser*>(self);
    char addr[AVAHI_ADDRESS_STR_MAX];
    avahi_address_snprint(addr, sizeof addr, a);
    Found f;
    f.name = name;
    f.host = host;
    f.address = addr;
    f.port = port;
    for (auto* t = txt; t; t = avahi_string_list_get_next(t)) {
      char* k = nullptr;
      char* v = nullptr;
      if (avahi_string_list_get_pair(t, &k, &v, nullptr) == 0) {
        // A property without "=" has a null value and is stored as an empty string. Key and value
        // are allocated by avahi and freed here.
        f.txt[k] = v ? v : "";
        avahi_free(k);
        avahi_free(v);
      }
    }
    // The address record can be watched only now, because the host name comes from the resolved
    // service.
    me->watch(f.host, 1);  // A
    std::lock_guard l(me->m_);
    // The PTR, TXT and SRV watchers start together with the resolver and may have reported
    // already. Without this copy, replacing found_ would lose their TTLs.
    f.ttl = me->found_.ttl;
    me->found_ = f;
    me->cv_.notify_all();
  }

  static void on_record(AvahiSRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, AvahiRecord* r,
                        AvahiLookupResultFlags, void* self) {
    if (event != AVAHI_BROWSER_NEW) return;
    auto* me = static_cast<Browser*>(self);
    std::lock_guard l(me->m_);
    // Keyed by type, so a repeated record overwrites its entry and does not push the count towards
    // four. Removals are ignored above, so a TTL once seen stays.
    me->found_.ttl[r->key->type] = r->ttl;
    me->cv_.notify_all();
  }

  // Guards poll_, stop_ and found_, which both threads touch. The avahi server, browser, resolver
  // and record pointers belong to the browser thread alone.
  std::mutex m_;
  std::condition_variable cv_;
  AvahiSimplePoll* poll_ = nullptr;
  bool stop_ = false;
  AvahiServer* server_ = nullptr;
  AvahiSServiceBrowser* browser_ = nullptr;
  AvahiSServiceResolver* resolver_ = nullptr;
  std::vector<AvahiSRecordBrowser*> records_;
  Found found_;
  std::thread thread_;
};

TEST(MdnsNetns, BrowserOnTheLinkResolvesTheService) {
  KOVA_NETNS_REQUIRE();
  kova_test::NetLab lab;
  auto& host = lab.add("host");
  auto& viewer = lab.add("viewer");
  lab.link(host, "eth0", "192.168.77.1/24", viewer, "eth0", "192.168.77.2/24");

  std::vector<std::uint8_t> spki(91, 7);
  const std::vector<IpAddr> addrs = {IpAddr::v4(192, 168, 77, 1)};
  std::unique_ptr<MdnsAdvertiser> adv;
  {
    kova_test::ScopedNetns in(host);
    // The responder has to start inside the host namespace, so that it announces on the host's end
    // of the veth pair.
    auto started = MdnsAdvertiser::start(mdns_service("123456789", 4433, addrs, spki, std::string("Studio")));
    ASSERT_TRUE(started) << error_text(started.error());
    adv = std::move(*started);
  }
  std::unique_ptr<Browser> browser;
  {
    kova_test::ScopedNetns in(viewer);
    // Made inside the scope because the browser's thread takes its namespace at creation; wait()
    // can then be called from anywhere.
    browser = std::make_unique<Browser>();
  }
  // An upper limit only: the call returns as soon as the service and its four TTLs are in.
  auto found = browser->wait(20s);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "123456789");
  EXPECT_EQ(found->host, "kova-123456789.local");
  EXPECT_EQ(found->address, "192.168.77.1");
  EXPECT_EQ(found->port, 4433);
  // The expected fingerprint comes from a second mdns_service call with the same key and otherwise
  // different arguments, since the third TXT property depends on the key alone.
  EXPECT_EQ(found->txt, (std::map<std::string, std::string>{
                            {"v", "1"}, {"id", "123456789"}, {"fp", mdns_service("x", 0, {}, spki, {}).txt[2].second},
                            {"name", "Studio"}}));
  EXPECT_EQ(found->ttl[12], kMdnsServiceTtl);
  EXPECT_EQ(found->ttl[16], kMdnsServiceTtl);
  EXPECT_EQ(found->ttl[33], kMdnsHostTtl);
  EXPECT_EQ(found->ttl[1], kMdnsHostTtl);
  browser.reset();
  adv.reset();
}

}  // namespace
}  // namespace kova_net
