// The selectable card of one access mode: the onboarding access page shows
// three of them boxed, the settings page four unboxed.
#pragma once

#include <QtWidgets/QAbstractButton>

#include "kova/local/v1/local.kova.hpp"

namespace kova_host_ui {

class AccessChoiceCard : public QAbstractButton {
  Q_OBJECT
 public:
  AccessChoiceCard(kova::local::v1::AccessMode mode, bool selected, bool boxed, QWidget* parent = nullptr);

  kova::local::v1::AccessMode mode() const { return mode_; }
  bool selected() const { return selected_; }
  void set_selected(bool selected);

  // The card's symbol, title and subtitle; a mode the schema does not name
  // reads "Not set".
  static QString symbol(kova::local::v1::AccessMode mode);
  static QString title(kova::local::v1::AccessMode mode);
  static QString subtitle(kova::local::v1::AccessMode mode);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  kova::local::v1::AccessMode mode_;
  bool selected_;
  bool boxed_;
};

// Whether a mode admits viewers by the host password.
bool admits_by_password(kova::local::v1::AccessMode mode);

}  // namespace kova_host_ui
