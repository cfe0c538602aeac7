/*
 * Checks that texts written through one settings store can be read by a later one, that a number
 * does not pass for a text, and that removing the domain leaves nothing for the next store to
 * find.
 */
#include "kova_host_kit/defaults_store.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <QtCore/QSettings>

namespace kova_host_kit {
namespace {

TEST(SettingsDefaults, TextsSurviveANewStoreAndTheDomainGoesWhole) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("kova-defaults-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // The path applies only to QSettings objects made afterwards, so it has to be set before the
  // first store. It keeps the test out of the user's own settings.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(dir.string()));
  {
    // The first store ends with this scope, so the values below are read through a fresh one.
    auto store = make_settings_defaults("Orvane", "KovaHostTest");
    store->set_string("AppMoverDeclinedPath", "/Volumes/Kova/Kova.app");
    store->set_string("HostServiceStartedBuild", "42");
    QSettings("Orvane", "KovaHostTest").setValue("count", 3);
  }
  auto store = make_settings_defaults("Orvane", "KovaHostTest");
  EXPECT_EQ(store->string("AppMoverDeclinedPath"), "/Volumes/Kova/Kova.app");
  EXPECT_EQ(store->string("count"), std::nullopt);  // not a text
  EXPECT_EQ(store->string("missing"), std::nullopt);
  store->remove("HostServiceStartedBuild");
  EXPECT_EQ(store->string("HostServiceStartedBuild"), std::nullopt);
  store->remove_domain();
  EXPECT_EQ(make_settings_defaults("Orvane", "KovaHostTest")->string("AppMoverDeclinedPath"), std::nullopt);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kova_host_kit
