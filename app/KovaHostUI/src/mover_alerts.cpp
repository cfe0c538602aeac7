/*
 * Shows the app mover's questions and warnings as modal message boxes, which block the caller
 * until the user has answered.
 */
#include "kova_host_ui/mover_alerts.hpp"

#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

namespace kova_host_ui {
namespace {

// The size is passed on because a string_view need not end in a null character.
QString qt_text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

void set_texts(QMessageBox& box, const kova_host_kit::AlertText& text) {
  // The details carry the app's name from its bundle: shown as it stands.
  box.setTextFormat(Qt::PlainText);
  box.setText(qt_text(text.message));
  box.setInformativeText(qt_text(text.details));
}

}  // namespace

// True only when the first button was clicked, which is also the default for Return. Dismissing
// the box counts as the second answer.
bool MoverAlerts::ask(const kova_host_kit::AlertText& text, std::string_view first, std::string_view second) {
  QMessageBox box;
  box.setIcon(QMessageBox::Question);
  set_texts(box, text);
  QPushButton* yes = box.addButton(qt_text(first), QMessageBox::AcceptRole);
  box.addButton(qt_text(second), QMessageBox::RejectRole);
  box.setDefaultButton(yes);
  box.exec();
  return box.clickedButton() == yes;
}

void MoverAlerts::tell(const kova_host_kit::AlertText& text) {
  QMessageBox box;
  box.setIcon(QMessageBox::Warning);
  set_texts(box, text);
  box.setStandardButtons(QMessageBox::Ok);
  box.exec();
}

}  // namespace kova_host_ui
