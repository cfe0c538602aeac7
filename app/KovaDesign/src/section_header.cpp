/*
 * Lays out one row: a title, then an optional count, then an optional trailing widget that the
 * stretch pushes to the far end. The count is kept as a number and turned into text by one method,
 * used both at construction and when the locale changes.
 */
#include "kova_design/section_header.hpp"

#include <QtCore/QEvent>
#include <QtCore/QLocale>
#include <QtWidgets/QHBoxLayout>

#include "kova_design/text.hpp"

namespace kova_design {

KovaSectionHeader::KovaSectionHeader(const QString& title, std::optional<int> count, QWidget* trailing,
                                     QWidget* parent)
    : QWidget(parent), value_(count) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 4, 0, 4);
  layout->setSpacing(8);
  title_ = new KovaText(title, Font::kovaHeadline(), Color::kovaInk, this);
  title_->setAccessibleDescription(QStringLiteral("heading"));
  layout->addWidget(title_, 0, Qt::AlignBaseline);
  if (count) {
    count_ = new KovaText(QString(), Font::kovaSubheadline(), Color::kovaInk2, this);
    layout->addWidget(count_, 0, Qt::AlignBaseline);
    showCount();
  }
  layout->addStretch(1);
  layout->addSpacing(8);
  if (trailing != nullptr) {
    trailing->setParent(this);
    trailing->setFont(Font::kovaSubheadline());
    layout->addWidget(trailing, 0, Qt::AlignBaseline);
  }
}

void KovaSectionHeader::showCount() {
  // Without a count there is no label, and a locale change then does nothing. A count of 1234
  // reads 1,234 in US English and 1.234 in German.
  if (count_ != nullptr && value_) count_->setText(locale().toString(*value_));
}

void KovaSectionHeader::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LocaleChange) showCount();
  QWidget::changeEvent(event);
}

}  // namespace kova_design
