// The attempt's overall deadline on the manual clock: no viewer connection
// within 10 s of the answer fails the attempt and unregisters it.

#include <gtest/gtest.h>

#include "endpoint/endpoint_fixture.hpp"
#include "kova_rt/test_runtime.hpp"

namespace kova_net::testing {
namespace {

// Runs once per dialer value, because the deadline must hold both when the host waits for the
// viewer's connection and when it does not.
TEST(AttemptDeadline, NoConnectionWithinTenSecondsIsTimedOut) {
  for (const std::int32_t dialer : {1, 2}) {
    SCOPED_TRACE(dialer);
    kova_rt::TestRuntime rt;
    auto host_id = quic::testing::new_identity();
    auto signal = std::make_shared<kova_test::FakeSignalClient>();
    auto sink = std::make_shared<RecordingSink>();
    auto host = start_endpoint(host_inputs(rt.executor().context(), rt.clock(), host_id, signal, sink));
    ASSERT_TRUE(host.has_value());
    auto& st = *(*host)->state();
    const AttemptId id = make_id(9);
    rt.run_until_idle();
    signal->push_offer(make_offer(id, host_id->certificate(), dialer));
    rt.run_until_idle();
    ASSERT_EQ(signal->answers().size(), 1u);
    EXPECT_EQ(st.arrivals.size(), dialer == 2 ? 0u : 1u);

    // 9,990 ms is just short of the limit, so nothing may have been reported yet; the further 20
    // ms bring the clock to 10,010 ms, past it.
    rt.advance(std::chrono::milliseconds(9'990));
    EXPECT_TRUE(sink->events().empty());
    EXPECT_NE(st.attempts.find(id), nullptr);
    rt.advance(std::chrono::milliseconds(20));
    ASSERT_EQ(sink->events().size(), 1u);
    EXPECT_EQ(sink->events()[0], std::pair(std::string("kova.net.accept_failed"), std::string("timed out")));
    EXPECT_EQ(st.attempts.find(id), nullptr);
    EXPECT_EQ(st.arrivals.size(), 0u);

    // The close reason is empty: the span has length 0 and the variable only supplies an address.
    const std::uint8_t none = 0;
    // st refers into the host's state, so this has to come before host->reset(). The last run lets
    // the remaining work finish while the runtime still exists.
    st.quic->close(0, std::span(&none, 0));
    signal->close();
    host->reset();
    rt.run_until_idle();
  }
}

}  // namespace
}  // namespace kova_net::testing
