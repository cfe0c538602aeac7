// Pieces the gallery's two sources share (not installed).
#pragma once

#include <QtCore/QCoreApplication>
#include <QtWidgets/QWidget>

namespace kova_design {

// A rounded fill of the surface colour behind its children.
class SurfaceBox : public QWidget {
 public:
  SurfaceBox(double radius, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double radius_;
};

inline QString designTextLiteral(const char* utf8) {
  return QCoreApplication::translate("KovaDesign", utf8);
}

}  // namespace kova_design
