// The software-update framework: it looks for updates, downloads them and,
// when one is ready to install as the app quits, asks its delegate whether
// the app will run the installation itself. Linux builds have no updater:
// `available()` is false there and the update command is left out.
#pragma once

#include <functional>
#include <memory>

namespace kova_host_kit::platform {

class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  // A downloaded update waits; `install` installs it at once (and ends the
  // app). Returns true when the app runs `install` itself, at a time of its
  // choosing. Called on the main thread.
  virtual bool schedule_install(std::function<void()> install) = 0;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // Whether there is an updater at all; without one no update command exists.
  virtual bool available() const = 0;
  // Starts the framework with `delegate`, which must outlive the updater.
  virtual void start(UpdaterDelegate* delegate) = 0;
  // A check the user asked for; the framework shows its own progress.
  virtual void check_for_updates() = 0;
};

// None: not available, and starting or checking does nothing.
std::unique_ptr<Updater> make_linux_updater();

}  // namespace kova_host_kit::platform
