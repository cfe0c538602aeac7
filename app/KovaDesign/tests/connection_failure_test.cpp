/*
 * Pins how the reason text of a failed connection is sorted into a kind, how that kind and the
 * device name become the words and the button shown, and how the details box copies the raw
 * reason. The expected sentences are compared letter by letter, so a change of wording has to be
 * made here as well. The last test uses the clipboard and a widget and needs a running
 * QApplication.
 */
#include <gtest/gtest.h>

#include <QtGui/QClipboard>
#include <QtWidgets/QApplication>

#include "kova_design/connection_failure.hpp"

namespace kova_design {
namespace {

using Kind = ConnectionFailure::Kind;
using Action = ConnectionFailure::Action;

TEST(ConnectionFailure, ClassifiesEachKind) {
  // Neighbouring rows mark the limits of a rule: padding and a final full stop around
  // "Disconnected" still count as ended, while a sentence that merely begins with that word is
  // unknown. "closed by peer" counts as ended with "session ended by host" after it, but not with
  // other text.
  const struct {
    const char* reason;
    Kind kind;
  } cases[] = {
      {"Kova networking is not part of this build", Kind::appUnavailable},
      {"host.permission.screen_recording", Kind::screenPermission},
      {"host.permission.accessibility", Kind::otherPermission},
      {"AUTH.DENIED", Kind::declined},
      {"auth.timeout", Kind::noAnswer},
      {"auth.no_one_there", Kind::noAnswer},
      {"auth.locked_out", Kind::lockedOut},
      {"auth.busy", Kind::busy},
      {"auth.policy", Kind::notAllowed},
      {"auth.revoked", Kind::notAllowed},
      {"host.restarting", Kind::hostRestarting},
      {"123 is not a Kova ID", Kind::invalidID},
      {"that device does not exist on your server", Kind::invalidID},
      {"Unknown device", Kind::invalidID},
      {"rate limited", Kind::lockedOut},
      {"signal: closed", Kind::service},
      {"Could not reach the ID server", Kind::service},
      {"dial: refused: nope", Kind::unknown},
      {"identity mismatch", Kind::unknown},
      {"peer is offline", Kind::unreachable},
      {"no usable path", Kind::unreachable},
      {"idle timeout or path death", Kind::unreachable},
      {"host.ended", Kind::hostEnded},
      {"The session ended.", Kind::ended},
      {"  Disconnected. ", Kind::ended},
      {"viewer.goodbye", Kind::ended},
      {"control stream ended", Kind::ended},
      {"closed", Kind::ended},
      {"closed by peer: session ended by host at noon", Kind::ended},
      {"disconnected because the cat sat down", Kind::unknown},
      {"closed by peer: something else", Kind::unknown},
      // Rules are tried in order.
      {"rate limited by the signal server", Kind::lockedOut},
      {"auth.policy: refused: no", Kind::notAllowed},
      {"", Kind::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionFailure::classify(QString::fromUtf8(c.reason)), c.kind) << c.reason;
  }
  EXPECT_EQ(ConnectionFailure::classify(ConnectionFailure::appUnavailableMessage()), Kind::appUnavailable);
  // The app's own message is matched with its exact case, unlike the AUTH.DENIED row above.
  EXPECT_EQ(ConnectionFailure::classify(ConnectionFailure::appUnavailableMessage().toUpper()), Kind::unknown);
}

TEST(ConnectionFailure, WordsTheFailureWithTheDeviceName) {
  const ConnectionFailure declined(QStringLiteral("AUTH.DENIED"), QStringLiteral("Studio"));
  EXPECT_EQ(declined.kind, Kind::declined);
  EXPECT_EQ(declined.title, QStringLiteral("The person at Studio declined."));
  EXPECT_EQ(declined.hint, QString());
  EXPECT_EQ(declined.action, Action::ok);
  EXPECT_EQ(declined.details, QString());
  EXPECT_EQ(declined.actionTitle(), QStringLiteral("OK"));

  const ConnectionFailure busy(QStringLiteral("auth.busy"), QString());
  // An empty device name falls back to "The remote device".
  EXPECT_EQ(busy.title, QStringLiteral("The remote device is busy right now."));
  EXPECT_EQ(busy.message(), busy.title);
  EXPECT_TRUE(ConnectionFailure::retries(busy.action));

  const ConnectionFailure invalid(QStringLiteral("enter a device ID"), QStringLiteral("x"));
  EXPECT_EQ(invalid.message(), QStringLiteral("That ID doesn't look right. Check the ID and try again."));

  // A name that looks like a format is inserted as it stands.
  const ConnectionFailure odd(QStringLiteral("peer is offline"), QStringLiteral("%2 box"));
  EXPECT_EQ(odd.title, QStringLiteral("%2 box isn't reachable."));
  EXPECT_EQ(odd.actionTitle(), QStringLiteral("Try again"));

  const ConnectionFailure unknown(QStringLiteral("Disconnected because Of Reasons"), QStringLiteral("Mac"));
  EXPECT_EQ(unknown.kind, Kind::unknown);
  // An unknown reason is kept as written, capitals included, so the user can still pass it on; the
  // recognised AUTH.DENIED above leaves the details empty.
  EXPECT_EQ(unknown.details, QStringLiteral("Disconnected because Of Reasons"));
  EXPECT_EQ(unknown.action, Action::reconnect);
  // retries() takes the action, so a caller can ask it without a failure at hand.
  EXPECT_FALSE(ConnectionFailure::retries(Action::ok));
}

TEST(ConnectionFailureDetails, CopiesTheTextAndSaysSo) {
  ConnectionFailureDetails details(QStringLiteral("closed by peer: 0x1f"));
  EXPECT_FALSE(details.isExpanded());
  details.setExpanded(true);
  EXPECT_TRUE(details.isExpanded());
  EXPECT_EQ(details.copyButtonTitle(), QStringLiteral("Copy Details"));
  details.copy();
  // The clipboard belongs to the whole application, so this replaces whatever an earlier test left
  // there.
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("closed by peer: 0x1f"));
  EXPECT_TRUE(details.copied());
  // Read straight after copy(), so the test says nothing on how long the label stays.
  EXPECT_EQ(details.copyButtonTitle(), QStringLiteral("Copied"));
  EXPECT_LE(details.maximumWidth(), 360);
}

}  // namespace
}  // namespace kova_design
