#include "kova_host_kit/setup_guide.hpp"

#include <charconv>

#include "kova_host_kit/defaults_store.hpp"

namespace kova_host_kit {

namespace {

constexpr std::string_view kSetupTrue = "true";

SetupGuide::Step stored_step(const DefaultsStore& defaults) {
  const auto text = defaults.string(SetupGuide::Keys::step);
  if (!text) return SetupGuide::Step::welcome;
  int value = -1;
  const char* end = text->data() + text->size();
  const auto [at, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || at != end || value < 0 || value > 3) return SetupGuide::Step::welcome;
  return static_cast<SetupGuide::Step>(value);
}

bool stored_setup_flag(const DefaultsStore& defaults, std::string_view key) {
  return defaults.string(key) == kSetupTrue;
}

}  // namespace

SetupGuide::SetupGuide(DefaultsStore& defaults, QObject* parent)
    : QObject(parent),
      defaults_(defaults),
      step_(stored_step(defaults)),
      finished_(stored_setup_flag(defaults, Keys::finished)),
      postponed_(stored_setup_flag(defaults, Keys::postponed)),
      access_chosen_(stored_setup_flag(defaults, Keys::accessChosen)),
      password_set_(stored_setup_flag(defaults, Keys::passwordSet)),
      card_dismissed_(defaults.string(Keys::cardDismissed)) {}

void SetupGuide::advance() { go_to(step_ == Step::done ? Step::done : static_cast<Step>(static_cast<int>(step_) + 1)); }

void SetupGuide::go_back() {
  go_to(step_ == Step::welcome ? Step::welcome : static_cast<Step>(static_cast<int>(step_) - 1));
}

void SetupGuide::go_to(Step step) {
  const bool changed = step != step_;
  step_ = step;
  defaults_.set_string(Keys::step, std::to_string(static_cast<int>(step)));
  if (changed) Q_EMIT step_changed();
}

void SetupGuide::reopen() {
  if (finished_ && step_ == Step::done) go_to(Step::access);
}

void SetupGuide::finish() {
  mark(finished_, Keys::finished, &SetupGuide::finished_changed);
  go_to(Step::done);
}

void SetupGuide::postpone() { mark(postponed_, Keys::postponed, &SetupGuide::postponed_changed); }

void SetupGuide::mark_access_chosen() { mark(access_chosen_, Keys::accessChosen, &SetupGuide::access_chosen_changed); }

void SetupGuide::mark_password_set() { mark(password_set_, Keys::passwordSet, &SetupGuide::password_set_changed); }

void SetupGuide::mark(bool& flag, std::string_view key, void (SetupGuide::*changed)()) {
  const bool was = flag;
  flag = true;
  defaults_.set_string(key, kSetupTrue);
  if (!was) Q_EMIT(this->*changed)();
}

std::string SetupGuide::card_state(int missing) const {
  return std::string(finished_ ? "finished" : "open") + "-" + std::to_string(missing);
}

bool SetupGuide::should_show_card(int missing) const {
  if (finished_ && missing < 1) return false;
  return card_dismissed_ != card_state(missing);
}

void SetupGuide::set_card_dismissed(int missing) {
  std::string state = card_state(missing);
  defaults_.set_string(Keys::cardDismissed, state);
  if (card_dismissed_ == state) return;
  card_dismissed_ = std::move(state);
  Q_EMIT card_dismissed_changed();
}

}  // namespace kova_host_kit
