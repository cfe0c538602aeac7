// The setup window's root: four pages (welcome, how people connect, the OS
// permissions, done) under progress dots, each with a navigation bar. The
// page shown is the setup guide's step, so the window reopens where it was
// left.
#pragma once

#include <functional>

#include <QtWidgets/QWidget>

#include "kova/local/v1/local.kova.hpp"
#include "kova_host_kit/password_check.hpp"

class QAbstractButton;
class QVBoxLayout;
class QVariantAnimation;

namespace kova_host_kit {
class HostModel;
class SetupGuide;
}  // namespace kova_host_kit
namespace kova_design {
class KovaText;
}

namespace kova_host_ui {

class AccessChoiceCard;
class PasswordFields;

class ProgressDots : public QWidget {
  Q_OBJECT
 public:
  ProgressDots(int current, int count, QWidget* parent = nullptr);
  void set_current(int current);
  int current() const { return current_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int current_;
  int count_;
};

// The done page's celebration: `pieces` small bars fly out in a ring from
// the centre while turning, then fade; once per appearance. With reduced
// motion (`reduce_motion`, or the environment's, followed while shown) it
// holds nothing.
class ConfettiBurst : public QWidget {
  Q_OBJECT
 public:
  ConfettiBurst(int pieces, bool reduce_motion, QWidget* parent = nullptr);
  struct Piece {
    QSizeF size;
    QPointF offset;    // from the centre, once burst
    double rotation;   // radians, once burst
    bool success;      // coloured success, else accent
  };
  // Piece `i` of `pieces` once burst.
  static Piece piece(int i, int pieces);
  int shown_pieces() const { return reduced() ? 0 : pieces_; }
  bool burst() const { return burst_; }
  // Whether the burst is still playing; once it has faded nothing wakes it
  // until the page appears again.
  bool animating() const;
  // 0 to 1.1 s since the burst, for drawing.
  void set_elapsed(double seconds);
  QSize sizeHint() const override { return {200, 160}; }

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  bool reduced() const;

  int pieces_;
  bool reduce_motion_;
  bool burst_ = false;
  double elapsed_ = 0;
  class QVariantAnimation* animation_;
};

// A page: its content above a navigation bar of Back, Later (or Close once
// setup was finished) and the page's primary button.
class OnboardingPage : public QWidget {
  Q_OBJECT
 public:
  OnboardingPage(kova_host_kit::SetupGuide& guide, std::function<void()> close, bool shows_later, bool centered,
                 QWidget* content, QAbstractButton* primary, QWidget* parent = nullptr);
  QAbstractButton* back_button() const { return back_; }
  QAbstractButton* later_button() const { return later_; }
  QAbstractButton* primary_button() const { return primary_; }

 private:
  QAbstractButton* back_ = nullptr;
  QAbstractButton* later_ = nullptr;
  QAbstractButton* primary_;
};

// The second page: how viewers are admitted, with the host password when
// the mode admits by password.
class AccessStep : public QWidget {
  Q_OBJECT
 public:
  AccessStep(kova_host_kit::HostModel& model, kova_host_kit::SetupGuide& guide, std::function<void()> close,
             QWidget* parent = nullptr);

  // Whether the primary button is enabled.
  static bool can_continue(bool connected, bool admits_by_password, bool keeps_existing_password, bool saving,
                           const kova_host_kit::PasswordCheck& check);
  bool can_continue() const;

  kova::local::v1::AccessMode choice() const { return choice_; }
  void select(kova::local::v1::AccessMode mode);
  // Saves the choice (and password) when needed, then moves on.
  void continue_tapped();
  AccessChoiceCard* card(int index) const { return cards_.at(static_cast<std::size_t>(index)); }
  PasswordFields* fields() const { return fields_; }
  OnboardingPage* page() const { return page_; }
  QString error() const;
  bool saving() const { return saving_; }

 private:
  void refresh();
  bool keeps_existing_password() const;
  bool offers(kova::local::v1::AccessMode mode) const;

  kova_host_kit::HostModel& model_;
  kova_host_kit::SetupGuide& guide_;
  kova::local::v1::AccessMode choice_ = kova::local::v1::AccessMode::ACCESS_MODE_APPROVAL;
  bool touched_ = false;
  bool saving_ = false;
  std::vector<AccessChoiceCard*> cards_;
  PasswordFields* fields_;
  QWidget* not_running_;
  QWidget* error_row_;
  kova_design::KovaText* error_;
  OnboardingPage* page_;
};

class OnboardingView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kPageCount = 4;
  // The model and the guide must outlive the view; `close` closes the
  // setup window.
  OnboardingView(kova_host_kit::HostModel& model, kova_host_kit::SetupGuide& guide, std::function<void()> close,
                 QWidget* parent = nullptr);

  ProgressDots* dots() const { return dots_; }
  // The page on screen (an OnboardingPage, or the AccessStep).
  QWidget* current_page() const { return page_; }
  OnboardingPage* current_frame() const;

 protected:
  void showEvent(QShowEvent* event) override;
  bool event(QEvent* event) override;
  // Tab visits the page's controls in the order they are drawn.
  bool focusNextPrevChild(bool next) override;

 private:
  void show_step();
  void paint_background();

  kova_host_kit::HostModel& model_;
  kova_host_kit::SetupGuide& guide_;
  std::function<void()> close_;
  ProgressDots* dots_;
  QVBoxLayout* layout_;
  QWidget* page_ = nullptr;
};

}  // namespace kova_host_ui
