#include "kova_design/resource_bundle.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>

// The bundle is compiled into the static library; a program that links the
// library only through other static code still needs its initialiser run.
static void initDesignBundle() {
  Q_INIT_RESOURCE(kova_design_bundle);
  Q_INIT_RESOURCE(kova_design_symbols);
}

namespace kova_design {

const QString& designBundlePath() {
  static const QString path = [] {
    initDesignBundle();
    const QString root = QStringLiteral(":/KovaDesign_KovaDesign.bundle");
    if (!QFile::exists(root + QStringLiteral("/colors.json"))) {
      qFatal("unable to find bundle named KovaDesign_KovaDesign");
    }
    return root;
  }();
  return path;
}

QByteArray designResource(const QString& name) {
  QFile file(designBundlePath() + QLatin1Char('/') + name);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

QString designText(const char* key) { return QCoreApplication::translate("KovaDesign", key); }

}  // namespace kova_design
