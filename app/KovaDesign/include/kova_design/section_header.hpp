// KovaSectionHeader: a section's title, an optional count in the user's
// locale, and an optional trailing control.
#pragma once

#include <QtWidgets/QWidget>

#include <optional>

namespace kova_design {

class KovaText;

class KovaSectionHeader : public QWidget {
  Q_OBJECT
 public:
  KovaSectionHeader(const QString& title, std::optional<int> count = std::nullopt, QWidget* trailing = nullptr,
                    QWidget* parent = nullptr);

  KovaText* titleText() const { return title_; }
  // Null when the header has no count.
  KovaText* countText() const { return count_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void showCount();
  KovaText* title_;
  KovaText* count_ = nullptr;
  std::optional<int> value_;
};

}  // namespace kova_design
