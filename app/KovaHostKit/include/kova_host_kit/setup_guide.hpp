// How far the person has come through first-run setup, kept across
// launches in the settings store: the page shown, finished or put off, an
// access mode chosen, a password set, and the card state last dismissed.
#pragma once

#include <optional>
#include <string>

#include <QObject>

class QSettings;

namespace kova_host_kit {

class SetupGuide : public QObject {
  Q_OBJECT

 public:
  enum class Step { welcome = 0, access = 1, permissions = 2, done = 3 };

  // Loads from `store`, which must outlive the guide. A stored step outside
  // 0 to 3 reads as welcome.
  explicit SetupGuide(QSettings& store);

  Step step() const { return step_; }
  bool is_finished() const { return finished_; }
  bool is_postponed() const { return postponed_; }
  bool access_chosen() const { return access_chosen_; }
  bool password_set() const { return password_set_; }
  const std::optional<std::string>& card_dismissed() const { return card_dismissed_; }

  bool should_show_on_launch() const { return !finished_ && !postponed_; }
  bool is_first_step() const { return step_ == Step::welcome; }
  void advance();
  void go_back();
  // Stores the step also when it did not change.
  void go(Step to);
  void reopen();
  void finish();
  void postpone();
  void mark_access_chosen();
  void mark_password_set();
  std::string card_state(int missing) const;
  bool should_show_card(int missing) const;
  void set_card_dismissed(int missing);

 signals:
  // One of the six properties changed.
  void changed();

 private:
  void set_flag(bool& field, const char* key);

  QSettings& store_;
  Step step_ = Step::welcome;
  bool finished_ = false;
  bool postponed_ = false;
  bool access_chosen_ = false;
  bool password_set_ = false;
  std::optional<std::string> card_dismissed_;
};

}  // namespace kova_host_kit
