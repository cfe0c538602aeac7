/*
 * Checks that a SecretBytes keeps its content out of its description, that copies live
 * independently of it, and that wiping clears the memory.
 */
#include "kova_host_kit/secret_bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kova_host_kit {
namespace {

TEST(SecretBytes, DescriptionNeverShowsTheBytes) {
  EXPECT_EQ(SecretBytes("hunter2").description(), "SecretBytes(redacted)");
  // The same text as for a filled secret, so the description does not even tell whether there is
  // one.
  EXPECT_EQ(SecretBytes("").description(), "SecretBytes(redacted)");
  EXPECT_TRUE(SecretBytes("").empty());
}

TEST(SecretBytes, WipeEmptiesAndEarlierCopiesKeepTheirBytes) {
  auto secret = SecretBytes::make("pässword");
  // Taken before the wipe, so it must own its bytes rather than point into the secret.
  WipedBuffer copy = secret->copy_bytes();
  secret->wipe();
  EXPECT_TRUE(secret->empty());
  EXPECT_TRUE(secret->copy_bytes().empty());
  EXPECT_EQ(std::string(copy.bytes().begin(), copy.bytes().end()), "pässword");
  copy.wipe();
  EXPECT_TRUE(copy.empty());
}
}  // namespace
}  // namespace kova_host_kit

namespace kova_host_kit {
namespace {

// A wiped copy's bytes are zero where they lay, not just forgotten.
TEST(SecretBytes, AWipedCopyIsZeroInPlace) {
  auto secret = SecretBytes::make("a password long enough to live on the heap");
  WipedBuffer copy = secret->copy_bytes();
  // Address and length are saved first: after the wipe the size is zero, and all_of over an empty
  // range would pass without looking at a byte.
  const std::uint8_t* at = copy.bytes().data();
  const std::size_t n = copy.bytes().size();
  copy.wipe();
  EXPECT_TRUE(copy.empty());
  EXPECT_TRUE(std::all_of(at, at + n, [](std::uint8_t b) { return b == 0; }));  // clear() kept the allocation
}

}  // namespace
}  // namespace kova_host_kit
