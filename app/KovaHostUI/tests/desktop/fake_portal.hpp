// The desktop's settings portal as a test serves it on the session bus:
// Read answers the settings it holds (a variant inside a variant, as the
// older portals do), and set() changes one and announces it with
// SettingChanged, as the desktop does when the person switches it.
#pragma once

#include <map>
#include <utility>

#include <QtCore/QVariant>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVariant>
#include <QtDBus/QDBusVirtualObject>

namespace kova_host_ui::testing {

class FakePortal final : public QDBusVirtualObject {
 public:
  static constexpr auto kService = "org.freedesktop.portal.Desktop";
  static constexpr auto kPath = "/org/freedesktop/portal/desktop";
  static constexpr auto kInterface = "org.freedesktop.portal.Settings";

  FakePortal() : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("kova-fake-portal"))) {}
  ~FakePortal() override {
    bus_.unregisterObject(QString::fromLatin1(kPath));
    bus_.unregisterService(QString::fromLatin1(kService));
    QDBusConnection::disconnectFromBus(QStringLiteral("kova-fake-portal"));
  }

  // Takes the portal's name on the bus; false without a session bus.
  bool serve() {
    return bus_.isConnected() && bus_.registerService(QString::fromLatin1(kService)) &&
           bus_.registerVirtualObject(QString::fromLatin1(kPath), this);
  }

  // Held before the app reads it; not announced.
  void hold(const QString& group, const QString& key, QVariant value) { settings_[{group, key}] = std::move(value); }

  void set(const QString& group, const QString& key, QVariant value) {
    hold(group, key, value);
    QDBusMessage signal =
        QDBusMessage::createSignal(QString::fromLatin1(kPath), QString::fromLatin1(kInterface), QStringLiteral("SettingChanged"));
    signal << group << key << QVariant::fromValue(QDBusVariant(value));
    bus_.send(signal);
  }

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != QLatin1String(kInterface) || message.member() != QLatin1String("Read")) return false;
    const QList<QVariant> args = message.arguments();
    const auto found = args.size() == 2 ? settings_.find({args[0].toString(), args[1].toString()}) : settings_.end();
    if (found == settings_.end()) {
      connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                               QStringLiteral("Requested setting not found")));
    } else {
      connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(found->second))))));
    }
    return true;
  }

 private:
  QDBusConnection bus_;
  std::map<std::pair<QString, QString>, QVariant> settings_;
};

}  // namespace kova_host_ui::testing
