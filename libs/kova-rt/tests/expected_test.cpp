// The project's std::expected must behave alike whichever implementation the
// compiler provides (libstdc++'s, or the stand-in used under clang).
#include "kova_rt/expected.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

enum class Err { Bad, Worse };

std::expected<std::unique_ptr<int>, Err> make(bool ok) {
  if (!ok) return std::unexpected(Err::Worse);
  return std::make_unique<int>(7);
}

TEST(Expected, ValueErrorAndMoveOnly) {
  auto good = make(true);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(**good, 7);
  auto moved = std::move(good);
  EXPECT_EQ(**moved, 7);
  auto bad = make(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), Err::Worse);

  std::expected<void, Err> v;
  EXPECT_TRUE(v.has_value());
  v = std::unexpected(Err::Bad);
  EXPECT_EQ(v.error(), Err::Bad);

  std::expected<std::string, Err> s = std::string("x");
  EXPECT_EQ(s.value_or("y"), "x");
  s = std::unexpected(Err::Bad);
  EXPECT_EQ(s.value_or("y"), "y");
  EXPECT_THROW(s.value(), std::bad_expected_access<Err>);
}

}  // namespace
