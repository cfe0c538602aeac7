// An updater that is always available: it counts user checks, and
// `offer_update()` plays the framework deciding to install on quit, with an
// install action that counts its runs.
#pragma once

#include "kova_host_kit/platform/updater.hpp"

namespace kova_host_kit::fakes {

class FakeUpdater final : public platform::Updater {
 public:
  struct Counts {
    int started = 0;
    int checks = 0;
    int installs = 0;  // runs of every install action handed out
  };
  explicit FakeUpdater(Counts& counts) : counts_(counts) {}

  bool available() const override { return true; }
  void start(platform::UpdaterDelegate* delegate) override {
    delegate_ = delegate;
    ++counts_.started;
  }
  void check_for_updates() override { ++counts_.checks; }

  // The delegate's answer; `tag` is added to `installs` when the action runs.
  bool offer_update(int tag = 1) {
    return delegate_->schedule_install([c = &counts_, tag] { c->installs += tag; });
  }

 private:
  Counts& counts_;
  platform::UpdaterDelegate* delegate_ = nullptr;
};

}  // namespace kova_host_kit::fakes
