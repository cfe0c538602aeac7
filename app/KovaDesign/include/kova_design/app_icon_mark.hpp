// AppIconMark: the product's icon drawn as vector shapes at any size: a
// gradient tile with a small face (a rounded panel, two upright eyes, an
// antenna with a glowing tip), full-bleed or in the Mac icon outline.
#pragma once

#include <QtWidgets/QWidget>

#include <optional>

class QPainter;

namespace kova_design {

class AppIconMark : public QWidget {
  Q_OBJECT
 public:
  enum class Variant { standard, dark, tinted };

  AppIconMark(Variant variant, bool macShape, QWidget* parent = nullptr);

  static QString rawValue(Variant variant);
  static std::optional<Variant> fromRawValue(const QString& raw);
  static const QList<Variant>& allVariants();

  // The geometry of the mark in a space of `size`.
  struct Geometry {
    QRectF tile;
    double cornerRadius;
    double shadowOpacity;
    double shadowRadius;
    double shadowOffset;
  };
  static Geometry geometry(QSizeF size, bool macShape);
  static void paint(QPainter& painter, const QRectF& space, Variant variant, bool macShape);

  Variant variant() const { return variant_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return width; }
  QSize sizeHint() const override { return QSize(64, 64); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Variant variant_;
  bool macShape_;
};

}  // namespace kova_design
