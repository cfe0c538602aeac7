// The design resource bundle: the colour catalog and the module's texts,
// embedded in the library with Qt's resource system, so the bundle is always
// there wherever the program runs from.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace kova_design {

// The bundle's root (a resource path), looked up once. Stops the process with
// "unable to find bundle named KovaDesign_KovaDesign" if it is missing, which
// only a broken build can cause.
const QString& designBundlePath();

// The contents of a file of the bundle, empty when there is no such file.
QByteArray designResource(const QString& name);

// A text of the design module in the current language (the English text is
// its key).
QString designText(const char* key);

}  // namespace kova_design
