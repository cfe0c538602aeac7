/*
 * Gives the design tests their application object, widget pictures, image comparison and message
 * capture. A widget goes through render() to an image, which compareWithReference() checks against
 * a stored PNG, saving the actual picture when too many pixels are off. Captured messages pass
 * through file-wide state shared by the handler and WarningCatcher, so a second catcher must not
 * be created while one is alive.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QMutex>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLayout>

#include <cstdlib>
#include <memory>

namespace kova_design::test {
namespace {

// The tests run on Qt's offscreen platform unless told otherwise, and share
// one application object.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps hold of argc and argv, so they are static to outlive it.
    static int argc = 1;
    static char name[] = "KovaDesign-tests";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QApplication> app_;
};

// Registering during static initialisation puts the environment in place before the tests run.
// GoogleTest owns the object and deletes it.
[[maybe_unused]] ::testing::Environment* const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

QMutex warningMutex;
QStringList* caught = nullptr;
QtMessageHandler previousHandler = nullptr;

void catchMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  {
    QMutexLocker lock(&warningMutex);
    if (caught != nullptr && type != QtDebugMsg && type != QtInfoMsg) caught->append(message);
  }
  // Forwarded after the lock is released, so a slow previous handler does not hold up other
  // threads that log or read the list.
  if (previousHandler != nullptr) previousHandler(type, context, message);
}

}  // namespace

QImage render(QWidget& widget) {
  if (!widget.testAttribute(Qt::WA_Resized)) widget.resize(widget.sizeHint());
  widget.ensurePolished();
  if (widget.layout() != nullptr) widget.layout()->activate();
  QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren | QWidget::DrawWindowBackground);
  return image;
}

void writeOutput(const QImage& image, const QString& name) {
  const QString dir = QStringLiteral(KOVA_DESIGN_OUTPUT_DIR);
  QDir().mkpath(dir);
  image.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

QString compareWithReference(const QImage& image, const QString& name, double tolerance) {
  const QString path = QStringLiteral(KOVA_DESIGN_REFERENCE_DIR) + QLatin1Char('/') + name + QStringLiteral(".png");
  if (qEnvironmentVariable("KOVA_UPDATE_REFERENCES") == QLatin1String("1")) {
    image.save(path);
    return {};
  }
  QImage reference(path);
  if (reference.isNull()) return QStringLiteral("no reference image at ") + path;
  reference = reference.convertToFormat(QImage::Format_ARGB32);
  const QImage actual = image.convertToFormat(QImage::Format_ARGB32);
  // The loops below use one x and y for both images, so equal sizes keep the reference scan lines
  // in range.
  if (reference.size() != actual.size()) {
    return QStringLiteral("size %1x%2, reference %3x%4")
        .arg(actual.width()).arg(actual.height()).arg(reference.width()).arg(reference.height());
  }
  qint64 differing = 0;
  for (int y = 0; y < actual.height(); ++y) {
    const QRgb* a = reinterpret_cast<const QRgb*>(actual.constScanLine(y));
    const QRgb* r = reinterpret_cast<const QRgb*>(reference.constScanLine(y));
    for (int x = 0; x < actual.width(); ++x) {
      const int d = std::max({std::abs(qRed(a[x]) - qRed(r[x])), std::abs(qGreen(a[x]) - qGreen(r[x])),
                              std::abs(qBlue(a[x]) - qBlue(r[x])), std::abs(qAlpha(a[x]) - qAlpha(r[x]))});
      if (d > 24) ++differing;
    }
  }
  // In a 100x50 image 50 differing pixels give 0.01, which still passes at the default tolerance;
  // 51 fail.
  const double share = double(differing) / (double(actual.width()) * actual.height());
  if (share > tolerance) {
    writeOutput(image, name + QStringLiteral("-actual"));
    return QStringLiteral("%1 of the pixels differ (at most %2 may)").arg(share).arg(tolerance);
  }
  return {};
}

WarningCatcher::WarningCatcher() {
  QMutexLocker lock(&warningMutex);
  caught = new QStringList;
  // Installed under the lock, so a message arriving from another thread waits in catchMessage()
  // until previousHandler is set.
  previousHandler = qInstallMessageHandler(catchMessage);
}

WarningCatcher::~WarningCatcher() {
  // The handler goes first, so later messages bypass the list; one already inside catchMessage()
  // finds either the list or null.
  qInstallMessageHandler(previousHandler);
  QMutexLocker lock(&warningMutex);
  delete caught;
  caught = nullptr;
}

QStringList WarningCatcher::warnings() const {
  QMutexLocker lock(&warningMutex);
  return caught != nullptr ? *caught : QStringList();
}

}  // namespace kova_design::test
