// The menu's card surface, and the setup reminder card: the steps of setup
// with a tick for each one done, opening setup when clicked, dismissed by
// its close button until the state of setup changes. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QWidget>

#include "kova_design/tokens.hpp"

class QLabel;
class QVBoxLayout;

namespace kova_host_kit {
class HostModel;
class SetupGuide;
}  // namespace kova_host_kit

namespace kova_host_ui {

// A full-width card: the content padded by `padding`, on a rounded
// rectangle (radius 10) filled with `fill` (the surface colour without one)
// under a one-point border.
class MenuCard final : public QWidget {
 public:
  MenuCard(std::optional<kova_design::ColorToken> fill, int padding, QWidget* parent = nullptr);
  // The card's own vertical stack, for its content.
  QVBoxLayout* box() const { return box_; }
  kova_design::ColorToken fill() const;
  // The keyboard's focus ring of the control the card is the face of.
  void set_focus_ring(bool on);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<kova_design::ColorToken> fill_;
  QVBoxLayout* box_;
  bool focus_ring_ = false;
};

// A short text on a capsule filled with the second surface colour (the
// request card's countdown, the "+n" of a permission strip).
class MenuPill final : public QWidget {
 public:
  MenuPill(const QString& text, const QFont& font, int horizontal_padding, int vertical_padding,
           QWidget* parent = nullptr);
  QLabel* label() const { return label_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* label_;
};

class SetupCard final : public QAbstractButton {
 public:
  struct Step {
    QString title;
    bool done = false;
  };

  // The model and the guide outlive the card; `open` opens setup.
  SetupCard(kova_host_kit::HostModel& model, kova_host_kit::SetupGuide& guide, std::function<void()> open,
            QWidget* parent = nullptr);

  // Choosing how people connect, then one step per screen recording or
  // accessibility entry of the checklist, in its order.
  static std::vector<Step> steps(const kova_host_kit::HostModel& model, const kova_host_kit::SetupGuide& guide);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void rebuild();

  kova_host_kit::HostModel& model_;
  kova_host_kit::SetupGuide& guide_;
  MenuCard* card_;
  QWidget* rows_ = nullptr;
  QAbstractButton* dismiss_;
};

}  // namespace kova_host_ui
