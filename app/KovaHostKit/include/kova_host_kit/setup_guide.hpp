// How far the person at this computer has come through first-run setup,
// kept across launches in the application's preferences: the page the setup
// window shows, whether setup was finished or put off, whether an access
// mode was chosen and a host password set, and in which state the setup
// card in the menu was last dismissed. One guide for the life of the app,
// used on the main thread; the setup window, the setup card and the
// settings page read and drive it.
#pragma once

#include <QtCore/QObject>
#include <optional>
#include <string>
#include <string_view>

namespace kova_host_kit {

class DefaultsStore;

class SetupGuide final : public QObject {
  Q_OBJECT

 public:
  // The pages of the setup window, stored as their numbers.
  enum class Step {
    welcome = 0,
    access = 1,       // choosing an access mode (and a host password)
    permissions = 2,  // the OS permissions the host needs
    done = 3,
  };

  // Booleans are stored as "true" and only ever written so; the step as its
  // number in decimal.
  struct Keys {
    static constexpr std::string_view step = "setup.step";
    static constexpr std::string_view finished = "setup.finished";
    static constexpr std::string_view postponed = "setup.postponed";
    static constexpr std::string_view accessChosen = "setup.accessChosen";
    static constexpr std::string_view passwordSet = "setup.passwordSet";
    static constexpr std::string_view cardDismissed = "setup.cardDismissed";
  };

  // Loads the guide from `defaults`, which must outlive it. A stored step
  // outside 0 to 3, or one that is not a number, reads as absent (welcome).
  explicit SetupGuide(DefaultsStore& defaults, QObject* parent = nullptr);

  Step step() const { return step_; }
  bool is_finished() const { return finished_; }
  bool is_postponed() const { return postponed_; }
  bool access_chosen() const { return access_chosen_; }
  bool password_set() const { return password_set_; }
  const std::optional<std::string>& card_dismissed() const { return card_dismissed_; }

  // Neither finished nor postponed: the app opens the setup window at launch.
  bool should_show_on_launch() const { return !finished_ && !postponed_; }
  // The window offers no Back button on the first page.
  bool is_first_step() const { return step_ == Step::welcome; }

  // One page on or back, staying at the last or first page; the step is
  // stored either way.
  void advance();
  void go_back();
  // Sets the step and stores it, also when it did not change.
  void go_to(Step step);
  // Called each time the setup window is shown: a finished guide at its
  // last page starts again at the access page.
  void reopen();
  void finish();
  // The setup window was closed before setup was finished.
  void postpone();
  void mark_access_chosen();
  void mark_password_set();

  // "finished" or "open", a hyphen and `missing` in decimal ("open-2").
  std::string card_state(int missing) const;
  // Whether the menu shows the setup card with `missing` OS permissions
  // still needed: hidden for a finished guide with nothing missing, and
  // while the card was dismissed in exactly the current state.
  bool should_show_card(int missing) const;
  void set_card_dismissed(int missing);

 Q_SIGNALS:
  // Each is announced only when its value changes.
  void step_changed();
  void finished_changed();
  void postponed_changed();
  void access_chosen_changed();
  void password_set_changed();
  void card_dismissed_changed();

 private:
  // Sets a flag that only ever turns true, stores it and announces it.
  void mark(bool& flag, std::string_view key, void (SetupGuide::*changed)());

  DefaultsStore& defaults_;
  Step step_ = Step::welcome;
  bool finished_ = false;
  bool postponed_ = false;
  bool access_chosen_ = false;
  bool password_set_ = false;
  std::optional<std::string> card_dismissed_;
};

}  // namespace kova_host_kit
