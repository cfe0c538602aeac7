// The viewer's initial on a round disc, or a grey outlined disc for a
// session nobody is connected to. Hidden from assistive technologies: the
// row around it names the viewer.
#pragma once

#include <QtWidgets/QWidget>

#include "kova_design/tokens.hpp"

namespace kova_host_ui {

class ViewerAvatar final : public QWidget {
 public:
  ViewerAvatar(const QString& name, int size, kova_design::ColorToken tint, bool muted, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {size_, size_}; }
  // Punctuation trimmed from both ends, then the first character upper-cased.
  static QString initials_of(const QString& name);
  const QString& initials() const { return initials_; }
  bool muted() const { return muted_; }
  kova_design::ColorToken tint() const { return tint_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString initials_;
  int size_;
  kova_design::ColorToken tint_;
  bool muted_;
};

}  // namespace kova_host_ui
