// Arbitrary datagrams from the viewer into a session's data plane, with the
// session's own input path behind it: every kind is routed, answered or
// dropped without harm.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kova_rt/test_runtime.hpp"
#include "kova_session/loop/data_plane.hpp"
#include "kova_test/fake_session_link.hpp"

// Each record: a length byte, then that many bytes of datagram.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One thread: the plane is driven from the runtime's own strand.
  kova_rt::TestRuntime rt;
  auto& clock = rt.clock();
  auto link = std::make_shared<kova_test::FakeSessionLink>();
  auto input = std::make_shared<kova_session::SessionInputPath>(1, kova_session::SessionInputPath::Hooks{});
  input->set_allowed(true);
  kova_session::DataPlane plane(clock, rt.make_strand(), link, input, nullptr, std::make_shared<std::atomic<std::uint64_t>>(0));
  std::size_t unsupported = 0;
  plane.routes.unsupported = [&](std::uint32_t, kova_rt::Instant) { ++unsupported; };
  std::span<const std::uint8_t> in(data, size);
  while (!in.empty()) {
    const std::size_t len = std::min<std::size_t>(in[0], in.size() - 1);
    plane.on_datagram(in.subspan(1, len));
    clock.advance(std::chrono::milliseconds(3));
    in = in.subspan(1 + len);
  }
  // Whatever went out is a datagram the host builds: pongs and acknowledgements.
  for (const auto& d : link->sent) {
    if (d.size() < 4 || (d[0] != 10 && d[0] != 8)) __builtin_trap();
  }
  return 0;
}
