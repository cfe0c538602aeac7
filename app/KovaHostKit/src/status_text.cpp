/*
 * Turns errors from the local API and from administrator actions into text for the user. Most
 * messages are translated in the "HostModel" context, and error kinds without wording of their own
 * share the lost-connection text.
 */
#include "kova_host_kit/status_text.hpp"

#include <QCoreApplication>

namespace kova_host_kit {

namespace {

std::string tr(const char* english) { return QCoreApplication::translate("HostModel", english).toStdString(); }

}  // namespace

std::string status_text_unknown() { return tr("Lost connection to Orvane Kova Host"); }

std::string status_text(const LocalAPIError& error) {
  using K = LocalAPIError::Kind;
  switch (error.kind) {
    case K::refused:
      // The reason is filled in after translation, so the lookup uses the fixed text with its %1.
      return QCoreApplication::translate("HostModel", "Orvane Kova Host refused this app: %1")
          .arg(QString::fromStdString(error.text))
          .toStdString();
    case K::daemon:
      return error.text;  // the daemon's own words, not translated
    case K::unavailable:
      return tr("Orvane Kova Host service is not running");
    case K::resyncRequired:
      return tr("Reconnecting to Orvane Kova Host\u2026");
    case K::protocolError:
    // Listed without a default label so that the compiler can warn when a new kind is not handled.
    case K::closed:
    case K::timedOut:
    case K::busy:
      break;
  }
  return status_text_unknown();
}

std::string status_text(const AdminError& error) {
  if (std::holds_alternative<platform::AdminAuthorizationCancelled>(error)) {
    return tr("Not saved: the administrator prompt was cancelled.");
  }
  // Any alternative other than a cancelled prompt must be a LocalAPIError; std::get throws
  // otherwise.
  return status_text(std::get<LocalAPIError>(error));
}

}  // namespace kova_host_kit
