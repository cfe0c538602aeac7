/*
 * Pins down which interface addresses become host candidates, in what order and with what
 * priority. A scripted lister stands in for the system: list_interfaces filters its entries, sorts
 * them by family and merges neighbouring duplicates, and host_candidates numbers the result.
 * Further tests build candidates directly, choose the starting addresses from the bound socket
 * address, and check the list that LocalAddrs puts together.
 */
#include "kova_net/host_addrs.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_interface_lister.hpp"

namespace kova_net {
namespace {

using testing::FakeInterfaceLister;

// `ip` must be a valid literal, since the parse result is dereferenced at once.
InterfaceEntry iface(const char* name, const char* ip) { return InterfaceEntry{name, *IpAddr::parse(ip), 1}; }

std::vector<std::string> texts(const std::vector<IpAddr>& v) {
  std::vector<std::string> out;
  for (auto& a : v) out.push_back(a.to_string());
  return out;
}

TEST(HostAddrs, FilterAndOrder) {
  FakeInterfaceLister l;
  // Only the two en0 entries pass, and the IPv6 one comes out first although it is listed last;
  // with the flag off it is left out too.
  l.entries = {{iface("lo0", "127.0.0.1"), iface("en0", "192.168.1.20"), iface("utun3", "10.8.0.2"),
                iface("awdl0", "fe80::1"), iface("en0", "2001:db8::5")}};
  EXPECT_EQ(texts(list_interfaces(true, l)), (std::vector<std::string>{"2001:db8::5", "192.168.1.20"}));
  EXPECT_EQ(texts(list_interfaces(false, l)), (std::vector<std::string>{"192.168.1.20"}));

  auto cands = host_candidates(list_interfaces(true, l), 4433);
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[0].network_id, 0u);
  EXPECT_EQ(cands[1].network_id, 1u);
  EXPECT_EQ(cands[0].addr.to_string(), "[2001:db8::5]:4433");
  EXPECT_GT(cands[0].priority, cands[1].priority);
}

TEST(HostAddrs, FilterRules) {
  struct Case {
    const char* name;
    const char* ip;
    bool v6_flag;
    bool kept;
  };
  // Some rows mark the edges: "ap" is kept but "ap1" is not, and febf::1, at the end of the
  // link-local range fe80::/10, is dropped while fec0::1 just past it is kept.
  const Case cases[] = {
      {"wg", "192.168.1.2", false, false},     {"ap", "192.168.1.2", false, true},
      {"ap1", "192.168.1.2", false, false},    {"ap10", "192.168.1.2", false, false},
      {"en0", "169.254.1.1", false, false},    {"en0", "0.0.0.0", false, false},
      {"bridge100", "10.0.0.4", false, true},  {"pdp_ip0", "100.70.1.1", false, true},
      {"en0", "::1", true, false},             {"en0", "::", true, false},
      {"en0", "febf::1", true, false},         {"en0", "fec0::1", true, true},
      {"en0", "2001:db8::1", false, false},    {"tap1", "10.0.0.5", false, false},
      {"lo", "127.9.9.9", false, false},       {"ipsec0", "10.0.0.6", false, false},
      {"llw0", "fd00::1", true, false},        {"anpi0", "10.0.0.7", false, false},
  };
  for (const auto& c : cases) {
    std::vector<InterfaceEntry> one{iface(c.name, c.ip)};
    std::span<const InterfaceEntry> rest(one);
    EXPECT_EQ(classify_interface_kind(rest, c.v6_flag).has_value(), c.kept) << c.name << " " << c.ip;
    // The entry is consumed from the span whether it is kept or not, so a loop over the span moves
    // on.
    EXPECT_TRUE(rest.empty());
  }
}

TEST(HostAddrs, DuplicatesMergeOnlyWhenNeighbours) {
  FakeInterfaceLister l;
  l.entries = {{iface("en0", "10.0.0.2"), iface("en1", "10.0.0.2"), iface("en2", "10.0.0.3"), iface("en3", "10.0.0.2")}};
  EXPECT_EQ(texts(list_interfaces(false, l)), (std::vector<std::string>{"10.0.0.2", "10.0.0.3", "10.0.0.2"}));
  // Neighbours only after the family sort.
  l.entries = {{iface("en0", "10.0.0.2"), iface("en0", "2001:db8::1"), iface("en1", "10.0.0.2")}};
  EXPECT_EQ(texts(list_interfaces(true, l)), (std::vector<std::string>{"2001:db8::1", "10.0.0.2"}));
  l.entries.reset();
  EXPECT_TRUE(list_interfaces(true, l).empty());
}

TEST(HostAddrs, AtMostSixteenCandidates) {
  std::vector<IpAddr> addrs;
  for (std::uint8_t i = 1; i <= 20; ++i) addrs.push_back(IpAddr::v4(10, 0, 0, i));
  auto c = host_candidates(addrs, 1);
  ASSERT_EQ(c.size(), 16u);
  for (std::size_t i = 0; i < c.size(); ++i) EXPECT_EQ(c[i].network_id, i);
  // The host type preference 126 (0x7E) fills the top byte, 0x7FFF the next two, and 256 minus
  // component 1 gives the final 0xFF.
  EXPECT_EQ(c[0].priority, 0x7E7FFFFFu);
}

TEST(HostAddrs, CandidateFoundationAndPriority) {
  auto a = IceCandidate::new_local(CandidateKind::Host, *SocketAddr::parse("10.0.0.2:9"), 0);
  EXPECT_EQ(a.foundation, "f8641b16");
  auto b = IceCandidate::new_local(CandidateKind::Host, *SocketAddr::parse("10.0.0.2:10"), 1);
  EXPECT_EQ(b.foundation, a.foundation);
  // Network id 1 takes one from the middle field, 0x7FFF to 0x7FFE; for IPv6 below that field
  // starts at 0xFFFF, which ranks it above IPv4.
  EXPECT_EQ(b.priority, 0x7E7FFEFFu);
  SocketAddr v6 = *SocketAddr::parse("[2001:db8::1]:9");
  v6.flowinfo = 5;
  auto c = IceCandidate::new_local(CandidateKind::Host, v6, 1);
  EXPECT_EQ(c.priority, 0x7EFFFEFFu);
  EXPECT_EQ(c.addr.flowinfo, 0u);
  // Very large ids stop counting: 5000 and 1000 give the same priority.
  EXPECT_EQ(IceCandidate::new_local(CandidateKind::Host, v6, 5000).priority,
            IceCandidate::new_local(CandidateKind::Host, v6, 1000).priority);
}

TEST(HostAddrs, StartingState) {
  FakeInterfaceLister l;
  l.entries = {{iface("en0", "192.168.1.20"), iface("en0", "2001:db8::5")}};
  auto bound = host_addresses(*SocketAddr::parse("192.168.1.20:4433"), std::nullopt, l);
  EXPECT_EQ(texts(bound.addrs), (std::vector<std::string>{"192.168.1.20"}));
  EXPECT_FALSE(bound.from_interfaces);
  // A socket bound to one address is its own answer, so the lister is not asked.
  EXPECT_EQ(l.calls, 0);

  auto any4 = host_addresses(*SocketAddr::parse("0.0.0.0:4433"), std::nullopt, l);
  EXPECT_EQ(texts(any4.addrs), (std::vector<std::string>{"192.168.1.20"}));
  EXPECT_TRUE(any4.from_interfaces);
  auto any6 = host_addresses(*SocketAddr::parse("[::]:4433"), std::nullopt, l);
  // The IPv6 wildcard yields both families, the IPv4 one above only IPv4.
  EXPECT_EQ(texts(any6.addrs), (std::vector<std::string>{"2001:db8::5", "192.168.1.20"}));
  ASSERT_EQ(any6.candidates.size(), 2u);
  EXPECT_EQ(any6.candidates[1].addr.port, 4433);

  std::vector<IpAddr> configured{*IpAddr::parse("10.1.1.1"), *IpAddr::parse("10.1.1.1")};
  auto conf = host_addresses(*SocketAddr::parse("0.0.0.0:4433"), configured, l);
  EXPECT_EQ(conf.addrs.size(), 2u);  // as given
  EXPECT_FALSE(conf.from_interfaces);
}

TEST(HostAddrs, LocalAddrsCurrentCandidates) {
  std::vector<IpAddr> addrs;
  for (std::uint8_t i = 1; i <= 16; ++i) addrs.push_back(IpAddr::v4(10, 0, 0, i));
  LocalAddrs local(host_candidates(addrs, 1));
  auto srflx = [](std::uint8_t i) {
    return IceCandidate::new_local(CandidateKind::ServerReflexive, SocketAddr::v4(100, 128, 0, i, 1), 0);
  };
  local.set_server_reflexive({srflx(1), srflx(2), srflx(3), srflx(4), srflx(5)});
  auto mapped = IceCandidate::new_local(CandidateKind::Mapped, SocketAddr::v4(100, 129, 0, 1, 1), 0);
  local.set_mapped(mapped);
  auto cur = local.current_candidates();
  // 16 host, 1 mapped and the first 4 of 5 server-reflexive candidates make 21; the mapped one
  // precedes the server-reflexive ones although it was set last.
  ASSERT_EQ(cur.size(), 21u);
  EXPECT_EQ(cur[16], mapped);
  EXPECT_EQ(cur[17], srflx(1));
  EXPECT_EQ(cur[20], srflx(4));
  EXPECT_EQ(local.snapshot().size(), 16u);
}

}  // namespace
}  // namespace kova_net
