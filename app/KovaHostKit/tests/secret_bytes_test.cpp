#include "kova_host_kit/secret_bytes.hpp"

#include <gtest/gtest.h>

namespace kova_host_kit {
namespace {

TEST(SecretBytes, DescriptionNeverShowsTheBytes) {
  EXPECT_EQ(SecretBytes("hunter2").description(), "SecretBytes(redacted)");
  EXPECT_EQ(SecretBytes("").description(), "SecretBytes(redacted)");
  EXPECT_TRUE(SecretBytes("").empty());
}

TEST(SecretBytes, WipeEmptiesAndEarlierCopiesKeepTheirBytes) {
  auto secret = SecretBytes::make("pässword");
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
