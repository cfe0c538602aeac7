/*
 * Tests SharedRef as a shared handle that is never null: it has no default constructor, a move
 * leaves the source holding its object, and of() ends the process when given null. Conversions to
 * const, base and std::shared_ptr forms share one reference count.
 */
#include "kova_rt/shared_ref.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace kova_rt {
namespace {

// A required service cannot be left out: the handle has no empty form.
template <class T>
constexpr bool kHasEmptyForm = requires { T{}; };
static_assert(kHasEmptyForm<std::shared_ptr<int>>);  // the probe itself
static_assert(!kHasEmptyForm<SharedRef<int>>);

struct RefBase {
  virtual ~RefBase() = default;
  int value = 1;
};
struct RefDerived : RefBase {};

TEST(SharedRef, AMovedFromHandleStillHoldsItsObject) {
  auto first = SharedRef<int>::make(7);
  auto second = std::move(first);
  EXPECT_EQ(*first, 7);  // NOLINT(bugprone-use-after-move): that is the point
  EXPECT_EQ(*second, 7);
  // Equal pointers prove that both handles share one object, not two equal ints.
  EXPECT_EQ(first.shared(), second.shared());

  SharedRef<int> assigned = SharedRef<int>::make(1);
  // Assignment replaces the 1 held before and must leave its source usable, as move construction
  // does.
  assigned = std::move(second);
  EXPECT_EQ(*second, 7);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(*assigned, 7);
}

TEST(SharedRef, SharesOwnershipWithTheInterfacesThatTakeSharedHandles) {
  const auto derived = SharedRef<RefDerived>::make();
  const SharedRef<const RefBase> base = derived;
  const std::shared_ptr<RefBase> plain = derived;
  std::weak_ptr<RefBase> weak = plain;
  EXPECT_EQ(plain.get(), base.shared().get());
  // The weak_ptr does not add to use_count.
  EXPECT_EQ(derived.shared().use_count(), 3);  // derived, base and plain
  EXPECT_FALSE(weak.expired());

  const auto adopted = SharedRef<int>::of(std::make_shared<int>(3));
  EXPECT_EQ(*adopted, 3);
}

TEST(SharedRefDeathTest, ANullFactoryResultIsOurFaultAndEndsTheProcess) {
  EXPECT_DEATH((void)SharedRef<int>::of(nullptr), "a required service is null");
}

}  // namespace
}  // namespace kova_rt
