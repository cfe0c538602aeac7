// Shared by the design tests: the offscreen application, grabbing widgets to
// PNG files in the build folder, and comparing them with reference images.
#pragma once

#include <QtGui/QImage>
#include <QtWidgets/QWidget>

namespace kova_design::test {

// Grabs `widget` (laid out at its size hint unless it has a size) at scale 1.
QImage render(QWidget& widget);
// Writes `image` as <build>/gallery/<name>.png for a person to look at.
void writeOutput(const QImage& image, const QString& name);
// Compares `image` with tests/reference/<name>.png: a pixel differs when a
// channel is off by more than 24, and at most `tolerance` of the pixels may.
// KOVA_UPDATE_REFERENCES=1 writes the reference instead. Returns an empty
// string on a match, else what differed.
QString compareWithReference(const QImage& image, const QString& name, double tolerance = 0.01);

// Collects Qt warnings while alive.
class WarningCatcher {
 public:
  WarningCatcher();
  ~WarningCatcher();
  QStringList warnings() const;
};

}  // namespace kova_design::test
