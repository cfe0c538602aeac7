#include "kova_host_ui/desktop_environment.hpp"

#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusError>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>
#include <QtDBus/QDBusVariant>
#include <QtGui/QGuiApplication>
#include <QtGui/QPalette>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include "kova_design/style.hpp"

namespace kova_host_ui {
namespace {

constexpr auto kPortalService = "org.freedesktop.portal.Desktop";
constexpr auto kPortalPath = "/org/freedesktop/portal/desktop";
constexpr auto kPortalSettings = "org.freedesktop.portal.Settings";
constexpr auto kAppearanceGroup = "org.freedesktop.appearance";
constexpr auto kSchemeKey = "color-scheme";
constexpr auto kInterfaceGroup = "org.gnome.desktop.interface";
constexpr auto kAnimationsKey = "enable-animations";

// Read answers a variant, which older portals wrap once more.
QVariant unwrap(QVariant v) {
  while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>()) {
    v = qvariant_cast<QDBusVariant>(v).variant();
  }
  if (v.userType() == qMetaTypeId<QDBusArgument>()) {
    QDBusVariant inner;
    qvariant_cast<QDBusArgument>(v) >> inner;
    v = inner.variant();
  }
  return v;
}

}  // namespace

kova_design::KovaEnvironment desktopEnvironment(const QPalette& palette, const DesktopPreferences& preferences,
                                                kova_design::KovaEnvironment base) {
  const bool paletteDark = palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
  base.appearance = preferences.prefersDark.value_or(paletteDark) ? kova_design::Appearance::dark
                                                                  : kova_design::Appearance::light;
  base.reduceMotion = !preferences.animations.value_or(true);
  return base;
}

DesktopEnvironmentWatch::DesktopEnvironmentWatch() {
  // The controls Qt draws itself in the design's look; the style stays when
  // the watch goes.
  if (!kova_design::isKovaStyle(QApplication::style())) QApplication::setStyle(kova_design::makeKovaStyle());
  qApp->installEventFilter(this);
  apply();
  // Without a session bus named there is no portal to ask, and no reason to
  // start Qt's bus thread looking for one.
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // The signal's value is a variant, which Qt 6.4 hands to no slot that
  // names QDBusVariant: the slot takes the whole message.
  subscribed_ = bus.connect(kPortalService, kPortalPath, kPortalSettings, QStringLiteral("SettingChanged"), this,
                            SLOT(settingChanged(QDBusMessage)));
  if (!subscribed_) qWarning("the desktop's settings portal cannot be followed: %s", qPrintable(bus.lastError().message()));
  // Asked without waiting: a desktop without the portal answers with an
  // error, and the palette alone decides.
  for (const auto& [group, key] : {std::pair{kAppearanceGroup, kSchemeKey}, std::pair{kInterfaceGroup, kAnimationsKey}}) {
    QDBusMessage read = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kPortalSettings, QStringLiteral("Read"));
    read << QString::fromLatin1(group) << QString::fromLatin1(key);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, group = QString::fromLatin1(group), key = QString::fromLatin1(key)](QDBusPendingCallWatcher* w) {
              w->deleteLater();
              const QDBusPendingReply<QVariant> reply = *w;
              if (!reply.isError()) take(group, key, reply.value());
            });
  }
}

DesktopEnvironmentWatch::~DesktopEnvironmentWatch() = default;

bool DesktopEnvironmentWatch::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) {
    apply();
  } else if (event->type() == QEvent::Polish && watched->isWidgetType()) {
    // A window about to show for the first time takes the design's palette.
    auto* widget = static_cast<QWidget*>(watched);
    if (widget->isWindow()) paint(widget);
  }
  return false;
}

void DesktopEnvironmentWatch::settingChanged(const QDBusMessage& message) {
  const QList<QVariant> args = message.arguments();
  if (args.size() < 3) return;
  take(args.at(0).toString(), args.at(1).toString(), args.at(2));
}

void DesktopEnvironmentWatch::paint(QWidget* window) {
  // The theme's palette is left as it is (it says whether the desktop is
  // dark); each window carries the design's, which its widgets inherit.
  const QPalette palette = kova_design::kovaPalette(kova_design::environment(window).appearance);
  if (window->palette() != palette || !window->testAttribute(Qt::WA_SetPalette)) window->setPalette(palette);
}

void DesktopEnvironmentWatch::take(const QString& group, const QString& key, const QVariant& value) {
  const QVariant v = unwrap(value);
  if (group == QLatin1String(kAppearanceGroup) && key == QLatin1String(kSchemeKey)) {
    const uint scheme = v.toUInt();
    preferences_.prefersDark = scheme == 1 ? std::optional<bool>(true)
                               : scheme == 2 ? std::optional<bool>(false)
                                             : std::nullopt;
  } else if (group == QLatin1String(kInterfaceGroup) && key == QLatin1String(kAnimationsKey)) {
    preferences_.animations = v.toBool();
  } else {
    return;
  }
  apply();
}

void DesktopEnvironmentWatch::apply() {
  const kova_design::KovaEnvironment& now = kova_design::defaultEnvironment();
  const kova_design::KovaEnvironment next = desktopEnvironment(QGuiApplication::palette(), preferences_, now);
  if (next.appearance != now.appearance || next.reduceMotion != now.reduceMotion) kova_design::setDefaultEnvironment(next);
  for (QWidget* window : QApplication::topLevelWidgets()) paint(window);
}

}  // namespace kova_host_ui
