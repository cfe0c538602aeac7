/*
 * Stands in for an updater where there is none: it reports itself unavailable and ignores requests
 * to start or check.
 */
#include "kova_host_kit/platform/updater.hpp"

namespace kova_host_kit::platform {
namespace {

class NoUpdater final : public Updater {
 public:
  bool available() const override { return false; }
  void start(UpdaterDelegate*) override {}
  void check_for_updates() override {}
};

}  // namespace

std::unique_ptr<Updater> make_linux_updater() { return std::make_unique<NoUpdater>(); }

}  // namespace kova_host_kit::platform
