// The pieces of a detail page: the header (badge, title and status line,
// actions that move under the title when narrow), the tab strip with its
// sliding pill and count badges, the info row and the info card.
#pragma once

#include <QtCore/QList>
#include <QtWidgets/QWidget>

#include <optional>

#include "kova_design/tokens.hpp"

class QBoxLayout;
class QSpacerItem;
class QVariantAnimation;
class QVBoxLayout;

namespace kova_design {

class KovaText;

class KovaDetailHeader : public QWidget {
  Q_OBJECT
 public:
  // `badge`, `status` and `actions` (each may be null) become children.
  KovaDetailHeader(const QString& title, QWidget* badge, QWidget* status, QWidget* actions,
                   QWidget* parent = nullptr);

  bool isNarrow() const { return narrow_; }
  KovaText* titleText() const { return title_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void arrange(int width);
  KovaText* title_;
  QWidget* heading_;
  QWidget* actions_;
  QBoxLayout* arrangement_;
  QSpacerItem* spacer_;
  bool narrow_ = false;
};

// The text of a tab's count badge: none for 0 or less, the number up to 99,
// "99+" from 100.
std::optional<QString> tabCountText(int count);

class KovaTabStrip : public QWidget {
  Q_OBJECT
 public:
  struct Item {
    QString tab;  // the tab's identity, written to the selection when chosen
    QString title;
    QString symbol;
    int count = 0;
  };

  KovaTabStrip(QList<Item> items, const QString& selection, QWidget* parent = nullptr);

  const QString& selection() const { return selection_; }
  // A change made by the owner; it slides the pill only when `animated`.
  void setSelection(const QString& tab, bool animated = false);
  bool isCompact() const { return compact_; }
  // The pill's current rectangle (empty when no tab is selected).
  QRectF pillRect() const;
  // The tab buttons, in item order (accessible as "tab." plus the tab).
  QList<QWidget*> tabs() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 Q_SIGNALS:
  void selectionChanged(const QString& tab);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  friend class TabButton;
  void choose(const QString& tab);
  void relayout();
  int fullWidth() const;
  QRectF tabRect(int index) const;
  int indexOf(const QString& tab) const;

  QList<Item> items_;
  QString selection_;
  QList<QWidget*> buttons_;
  bool compact_ = false;
  QRectF pillFrom_;
  double pillProgress_ = 1;
  QVariantAnimation* pillAnimation_;
};

class KovaInfoRow : public QWidget {
  Q_OBJECT
 public:
  KovaInfoRow(const QString& title, std::optional<QString> detail, const QString& symbol, ColorToken tint,
              QWidget* trailing = nullptr, QWidget* parent = nullptr);

  KovaText* detailText() const { return detail_; }

 private:
  KovaText* detail_ = nullptr;
};

class KovaInfoCard : public QWidget {
  Q_OBJECT
 public:
  explicit KovaInfoCard(const QString& title, QWidget* parent = nullptr);

  void addRow(QWidget* row);

 private:
  QVBoxLayout* rows_;
};

}  // namespace kova_design
