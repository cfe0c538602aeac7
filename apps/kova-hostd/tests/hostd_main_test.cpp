#include "hostd_main.hpp"

#include <gtest/gtest.h>

#include "kova_test/fake_platform.hpp"

namespace kova_hostd {
namespace {

// The main thread and each of the two workers raise themselves once.
TEST(HostdMain, MainThreadAndBothWorkersAreRaised) {
  auto qos = std::make_shared<kova_test::FakeQos>();
  const char* const argv[] = {"kova-hostd", "--version"};
  testing::internal::CaptureStdout();
  EXPECT_EQ(main(argv, qos), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "kova-hostd 0.1.0\n");
  EXPECT_EQ(qos->calls(), 3u);
}

}  // namespace
}  // namespace kova_hostd
