/*
 * Tracks how far the user has come in the setup guide and keeps that progress in QSettings. The
 * constructor restores the saved state; after that, each change updates the member, emits
 * changed() and then writes the store. Step moves all pass through go, and the one-way flags
 * through set_flag.
 */
#include "kova_host_kit/setup_guide.hpp"

#include <QSettings>

namespace kova_host_kit {

namespace {

constexpr char kStepKey[] = "setup.step";
constexpr char kFinishedKey[] = "setup.finished";
constexpr char kPostponedKey[] = "setup.postponed";
constexpr char kAccessChosenKey[] = "setup.accessChosen";
constexpr char kPasswordSetKey[] = "setup.passwordSet";
constexpr char kCardDismissedKey[] = "setup.cardDismissed";

}  // namespace

SetupGuide::SetupGuide(QSettings& store) : store_(store) {
  bool ok = false;
  const int step = store_.value(kStepKey, 0).toInt(&ok);
  // A stored value that is not a number, or lies outside 0 to 3, such as 7, falls back to welcome
  // instead of becoming an invalid Step.
  step_ = ok && step >= 0 && step <= 3 ? static_cast<Step>(step) : Step::welcome;
  finished_ = store_.value(kFinishedKey, false).toBool();
  postponed_ = store_.value(kPostponedKey, false).toBool();
  access_chosen_ = store_.value(kAccessChosenKey, false).toBool();
  password_set_ = store_.value(kPasswordSetKey, false).toBool();
  if (store_.contains(kCardDismissedKey)) card_dismissed_ = store_.value(kCardDismissedKey).toString().toStdString();
}

// Stays at done instead of stepping past the last value; go_back does the same at welcome.
void SetupGuide::advance() { go(step_ == Step::done ? Step::done : static_cast<Step>(static_cast<int>(step_) + 1)); }

void SetupGuide::go_back() {
  go(step_ == Step::welcome ? Step::welcome : static_cast<Step>(static_cast<int>(step_) - 1));
}

void SetupGuide::go(Step to) {
  const bool differs = to != step_;
  // Set before the signal so that slots already read the new step. The store is written even if
  // the step did not change.
  step_ = to;
  if (differs) emit changed();
  store_.setValue(kStepKey, static_cast<int>(to));
}

void SetupGuide::reopen() {
  if (finished_ && step_ == Step::done) go(Step::access);
}

// Flags are only ever raised here, and changed() is emitted only the first time.
void SetupGuide::set_flag(bool& field, const char* key) {
  if (!field) {
    field = true;
    emit changed();
  }
  store_.setValue(key, true);
}

void SetupGuide::finish() {
  set_flag(finished_, kFinishedKey);
  go(Step::done);
}

void SetupGuide::postpone() { set_flag(postponed_, kPostponedKey); }
void SetupGuide::mark_access_chosen() { set_flag(access_chosen_, kAccessChosenKey); }
void SetupGuide::mark_password_set() { set_flag(password_set_, kPasswordSetKey); }

// Names the situation the card describes, such as "open-2" or "finished-0".
std::string SetupGuide::card_state(int missing) const {
  return std::string(finished_ ? "finished" : "open") + "-" + std::to_string(missing);
}

bool SetupGuide::should_show_card(int missing) const {
  if (finished_ && missing < 1) return false;
  // A dismissal holds only for the state it was made in: after dismissing "open-2", the card
  // returns once one item is missing, because "open-1" differs.
  return card_dismissed_ != card_state(missing);
}

void SetupGuide::set_card_dismissed(int missing) {
  std::string state = card_state(missing);
  if (card_dismissed_ != state) {
    card_dismissed_ = state;
    emit changed();
  }
  store_.setValue(kCardDismissedKey, QString::fromStdString(state));
}

}  // namespace kova_host_kit
