// The field look: a plain text or password field in a filled, bordered box
// whose border shows focus, and the form container the settings pages are
// built in.
#pragma once

#include <QtWidgets/QScrollArea>
#include <QtWidgets/QWidget>

class QLineEdit;
class QPlainTextEdit;
class QVBoxLayout;
class QVariantAnimation;

namespace kova_design {

// Border width of a field: 1 at standard contrast, 2 at increased contrast,
// one more when focused.
double kovaFieldBorderWidth(bool focused, bool increasedContrast);

// The field look around an editor (which it takes as its child): a line
// edit, or a plain-text edit for text of several lines, whose height its
// owner sets. Focus follows the editor's; an owner may also set it. The box
// is never lower than 32 nor lower than the editor and its padding need.
class KovaField : public QWidget {
  Q_OBJECT
 public:
  KovaField(QLineEdit* editor, double cornerRadius, QWidget* parent = nullptr);
  KovaField(QPlainTextEdit* editor, double cornerRadius, QWidget* parent = nullptr);

  QWidget* editor() const { return editor_; }
  double cornerRadius() const { return radius_; }
  bool focused() const { return focused_; }
  void setFocused(bool focused);
  double borderWidth() const;
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  KovaField(QWidget* editor, double cornerRadius, QWidget* parent);
  void applyColors();
  QWidget* editor_;
  double radius_;
  bool focused_ = false;
  double focusAmount_ = 0;  // animated toward focused_ with the press spring
  class QVariantAnimation* focusAnimation_;
};

// View.kovaField(focused:cornerRadius:): wraps `editor` in the field look.
KovaField* kovaField(QLineEdit* editor, double cornerRadius, QWidget* parent = nullptr);
KovaField* kovaField(QPlainTextEdit* editor, double cornerRadius, QWidget* parent = nullptr);

// A grouped form on the page background: its rows sit in one rounded group
// on the surface colour, the form scrolls when taller than its window.
class KovaForm : public QScrollArea {
  Q_OBJECT
 public:
  explicit KovaForm(QWidget* parent = nullptr);
  // How far every row sits in from the group's leading and trailing edges.
  static constexpr int kRowInset = 12;

  void addRow(QWidget* row);
  // A row of a title on the leading side and a control on the trailing side.
  void addRow(const QString& title, QWidget* control);
  int rowCount() const;

 protected:
  bool event(QEvent* event) override;

 private:
  void applyColors();
  QWidget* group_;
  QVBoxLayout* rows_;
};

}  // namespace kova_design
