// KovaText: the one label of the design system. It always shows its text as
// plain text (outside text is never read as markup) and takes its colour
// from a token, resolved for the environment it sits in.
#pragma once

#include <QtWidgets/QLabel>

#include "kova_design/tokens.hpp"

namespace kova_design {

class KovaText : public QLabel {
  Q_OBJECT
 public:
  KovaText(const QString& text, const QFont& font, ColorToken color, QWidget* parent = nullptr);

  void setColorToken(ColorToken color);
  ColorToken colorToken() const { return color_; }
  void setOpacity(double opacity);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ColorToken color_;
  double opacity_ = 1;
};

// A Kova ID laid out by kovaIDString() as a verbatim text in `font`.
KovaText* kovaIDText(const QString& id, const QFont& font, QWidget* parent = nullptr);

}  // namespace kova_design
