// The endpoint's port-mapping task over scripted clients, and the start-up
// gathering pass's own exits.
#include <gtest/gtest.h>

#include "kova_net/host_addrs.hpp"
#include "kova_net/portmap/port_map.hpp"
#include "kova_net/stun/local_endpoint.hpp"
#include "kova_rt/test_runtime.hpp"

namespace kova_net {
namespace {

using Value = std::optional<SocketAddr>;

// A mapper whose external address the test sets by hand. It holds the sender, so destroying the
// mapper also closes the watch for receivers already handed out.
class ScriptedMapper final : public PortMapper {
 public:
  ScriptedMapper() : ch_(kova_rt::watch::channel<Value>(std::nullopt)) {}
  kova_rt::watch::Receiver<Value> external() override { return ch_.second; }
  void set(Value v) { ch_.first.send(v); }

 private:
  std::pair<kova_rt::watch::Sender<Value>, kova_rt::watch::Receiver<Value>> ch_;
};

// Records the requested ports in call order, before the port-zero exit, so a refused request shows
// up in the list too.
class ScriptedFactory final : public PortMapperFactory {
 public:
  std::unique_ptr<PortMapper> create(std::uint16_t port) override {
    ports.push_back(port);
    if (port == 0) return nullptr;
    auto m = std::make_unique<ScriptedMapper>();
    made.push_back(m.get());
    return m;
  }
  std::vector<std::uint16_t> ports;
  // These raw pointers stay valid only while the task holds its mappers; once the task has ended
  // they must not be used.
  std::vector<ScriptedMapper*> made;  // owned by the task
};

// Stands in for the endpoint: it starts with one host candidate and turns each event into a line
// such as "name key=value", which tests can compare whole.
class Target final : public MappingTarget {
 public:
  Target() : local({IceCandidate::new_local(CandidateKind::Host, SocketAddr::v4(192, 168, 1, 7, 4433), 0)}) {}
  LocalAddrs& local_addrs() override { return local; }
  void event(std::string_view name, std::span<const std::pair<std::string_view, std::string>> fields) override {
    std::string line(name);
    for (const auto& [k, v] : fields) line += " " + std::string(k) + "=" + v;
    events.push_back(line);
  }
  // Gives the first mapped candidate, or nothing while only the host candidate is there.
  std::optional<SocketAddr> mapped() const {
    for (const auto& c : local.current_candidates())
      if (c.kind == CandidateKind::Mapped) return c.addr;
    return std::nullopt;
  }
  LocalAddrs local;
  std::vector<std::string> events;
};

TEST(RunUpnpMapping, PublishesEachNewAddressAndKeepsTheLastOne) {
  kova_rt::TestRuntime rt;
  auto target = std::make_shared<Target>();
  auto factory = std::make_shared<ScriptedFactory>();
  auto task = rt.spawn(run_upnp_mapping(target, factory, 4433, 45110));
  rt.run_until_idle();
  // The order matters: the first client serves the QUIC port and the second the probe port, and
  // the indexes into the list below rely on it.
  ASSERT_EQ(factory->ports, (std::vector<std::uint16_t>{4433, 45110}));
  auto* quic = factory->made[0];
  auto* lan = factory->made[1];

  // The probe port's client is only kept alive.
  lan->set(SocketAddr::v4(203, 0, 113, 5, 45110));
  rt.run_until_idle();
  EXPECT_FALSE(target->mapped());

  quic->set(SocketAddr::v4(203, 0, 113, 5, 61000));
  rt.run_until_idle();
  EXPECT_EQ(target->mapped(), SocketAddr::v4(203, 0, 113, 5, 61000));
  EXPECT_EQ(target->events, (std::vector<std::string>{"kova.net.portmap result=mapped via=kova-portmap"}));

  quic->set(SocketAddr::v4(203, 0, 113, 5, 62000));
  rt.run_until_idle();
  EXPECT_EQ(target->mapped(), SocketAddr::v4(203, 0, 113, 5, 62000));

  // Losing the mapping withdraws nothing: the last address stays published, and the event count
  // stays at two, one for each address set so far.
  quic->set(std::nullopt);
  rt.run_until_idle();
  EXPECT_EQ(target->mapped(), SocketAddr::v4(203, 0, 113, 5, 62000));
  EXPECT_EQ(target->events.size(), 2u);

  // The endpoint goes: the task ends at the next change.
  target.reset();
  // The task must not keep the target alive, or the reset above would not end it. It is still
  // waiting on the watch at this point, so its mapper exists and the pointer is good for this one
  // last send.
  quic->set(SocketAddr::v4(203, 0, 113, 5, 63000));
  rt.run_until_idle();
  EXPECT_TRUE(task.is_finished());
}

TEST(RunUpnpMapping, OneClientWithoutProbePortAndNoneForPortZero) {
  kova_rt::TestRuntime rt;
  auto target = std::make_shared<Target>();
  auto factory = std::make_shared<ScriptedFactory>();
  // A probe port of 0 means no second client; the factory is not even asked, and the task goes on
  // waiting on the first.
  auto task = rt.spawn(run_upnp_mapping(target, factory, 4433, 0));
  rt.run_until_idle();
  EXPECT_EQ(factory->ports, (std::vector<std::uint16_t>{4433}));
  EXPECT_FALSE(task.is_finished());

  // Without a client for the QUIC port the task ends at once, even though a usable probe port is
  // given.
  auto none = rt.spawn(run_upnp_mapping(target, factory, 0, 45110));
  rt.run_until_idle();
  EXPECT_TRUE(none.is_finished());
}

TEST(RunUpnpMapping, EndsWhenTheClientWatchCloses) {
  kova_rt::TestRuntime rt;
  // Kept alive for the whole test, so that only the closed watch can end the task.
  auto target = std::make_shared<Target>();

  class ClosingFactory final : public PortMapperFactory {
   public:
    std::unique_ptr<PortMapper> create(std::uint16_t) override {
      // Its sender is dropped with the mapper below, before any value.
      class Closed final : public PortMapper {
       public:
        kova_rt::watch::Receiver<Value> external() override {
          // The channel pair is a temporary, so its sender dies as this call returns and the
          // caller gets a receiver that is already closed.
          return kova_rt::watch::channel<Value>(std::nullopt).second;
        }
      };
      return std::make_unique<Closed>();
    }
  };
  auto task = rt.spawn(run_upnp_mapping(target, std::make_shared<ClosingFactory>(), 4433, 0));
  rt.run_until_idle();
  EXPECT_TRUE(task.is_finished());
}

TEST(RunLocalEndpoint, EndsAtOnceWithoutEndpointOrServers) {
  kova_rt::TestRuntime rt;
  class Source final : public LocalEndpointSource {
   public:
    GatherSources gather_sources() const override {
      ++asked;
      return {};
    }
    // Mutable because the counting happens in a const method.
    mutable int asked = 0;
  };
  auto src = std::make_shared<Source>();
  auto with = rt.spawn(run_local_endpoint(src));
  rt.run_until_idle();
  EXPECT_TRUE(with.is_finished());
  // The source was alive and asked exactly once; its empty answer leaves nothing to gather, so the
  // task finishes without a retry.
  EXPECT_EQ(src->asked, 1);

  // Outlives the block below, where the only owner dies, so the task starts with an expired
  // pointer and has to end without asking anything.
  std::weak_ptr<const LocalEndpointSource> gone;
  {
    auto tmp = std::make_shared<Source>();
    gone = tmp;
  }
  auto without = rt.spawn(run_local_endpoint(gone));
  rt.run_until_idle();
  EXPECT_TRUE(without.is_finished());
}

}  // namespace
}  // namespace kova_net
