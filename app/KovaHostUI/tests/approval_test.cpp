// The approval panel and its view on the manual clock with a scripted local
// API: the texts, the one-second guard and the countdown, Deny/Accept and
// the keys, tagged input that never answers, the presenter's show and hide
// with its trace line, and names shown as plain text.
#include <unistd.h>

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QSettings>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QScreen>
#include <QtGui/QMouseEvent>
#include <QtGui/QPointingDevice>
#include <QtGui/QPixmap>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <filesystem>
#include <set>

#include "approval_traffic.hpp"
#include "fake_local_api.hpp"
#include "fake_platform.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_ui/approval_panel.hpp"
#include "kova_host_ui/approval_view.hpp"
#include "kova_design/symbols.hpp"
#include "manual_clock.hpp"
#include "test_application.hpp"

namespace kova_host_ui {
namespace {

namespace lv1 = kova::local::v1;
using namespace std::chrono_literals;
using kova_host_kit::ApprovalPrompt;
using kova_host_kit::HostModel;
using K = kova_host_kit::PermissionKind;

// The coroutine ends at once with an error, so a HostModel given this connector gets no API from
// it; the fixture installs its fake through set_api instead.
QCoro::Task<HostModel::Connected> approval_never_connects() {
  co_return HostModel::Connected{std::unexpected(kova_host_kit::LocalAPIError::unavailable("test"))};
}

// Builds a request as the daemon would announce it. The one letter fills both ids, 32 times for
// the request and 16 times for the session, so tests tell requests apart by letter: 'b' gives a
// request id of 32 b's. expires_us is a point on the monotonic clock, not a duration; in_us makes
// one.
lv1::PendingApproval pending(char id, std::string name, bool verified, std::initializer_list<K> maximum,
                             std::uint64_t expires_us) {
  lv1::PendingApproval p;
  p.set_request(std::string(32, id));
  p.mutable_session()->set_session(std::string(16, id));
  p.mutable_session()->set_viewer_name(std::move(name));
  p.mutable_session()->set_org_verified(verified);
  // These four bytes are the ones the view is expected to print as "Key 01ab cdef".
  p.mutable_session()->set_viewer_fingerprint(std::string("\x01\xab\xcd\xef", 4));
  // Only the listed kinds are turned on. The others keep protobuf's default of false, which is why
  // a test can expect no checkbox for a kind it left out.
  for (auto k : maximum) kova_host_kit::set_flag(*p.mutable_maximum(), k, true);
  p.set_expires_monotonic_us(expires_us);
  return p;
}

// Events the test marks as posted for a viewer carry the tag.
std::set<const QEvent*>& tagged() {
  // The set holds addresses, and the events live on the stack of click and key. An address left in
  // here after its event is gone could match a later, untagged event at the same place, so it has
  // to be erased first.
  static std::set<const QEvent*> events;
  return events;
}

// Members are destroyed in reverse order, so the model goes before the fake API, the clock and the
// settings store it was built with. Keep the model declared after them.
struct ApprovalFixture : ::testing::Test {
  // The process id keeps test processes that run side by side off each other's settings. Tests
  // within one process share the name, hence the clear in the constructor and the removal in the
  // destructor.
  std::filesystem::path file =
      std::filesystem::path(::testing::TempDir()) / ("kova-approval-" + std::to_string(::getpid()) + ".ini");
  QSettings store{QString::fromStdString(file.string()), QSettings::IniFormat};
  kova_host_kit::testing::ManualClock clock;
  std::shared_ptr<kova_host_kit::testing::FakeLocalAPI> api = std::make_shared<kova_host_kit::testing::FakeLocalAPI>();
  std::unique_ptr<HostModel> model;

  ApprovalFixture() {
    // Qt needs the application object before the first widget is made, and the test bodies create
    // their views right after this constructor.
    test_application();
    store.clear();
    model = std::make_unique<HostModel>([] { return approval_never_connects(); },
                                        std::make_shared<kova_host_kit::testing::FakeAdminAuthorizer>(), store, clock,
                                        clock);
    model->set_api(api);
    model->set_boot_id("boot-1");
    // Stands in for the platform's lookup of an event's user data. Events listed in tagged()
    // report the tag; the others report 7, so ordinary input is tested as carrying some user data
    // that is merely not the tag.
    InjectedInput::set_source_user_data([](const QInputEvent& e) -> std::optional<std::uint64_t> {
      if (tagged().contains(&e)) return InjectedInput::tag;
      return std::uint64_t{7};
    });
  }
  ~ApprovalFixture() override {
    // The lookup is set through a static function and would outlive this fixture, so it is
    // replaced with an empty one here.
    InjectedInput::set_source_user_data({});
    tagged().clear();
    std::filesystem::remove(file);
  }

  void arrive(lv1::PendingApproval p) { kova_host_kit::testing::arrive_approval(*model, clock, std::move(p)); }
  // Counted from the manual clock's present time, so the order matters: in_us(10s) followed by an
  // advance of 1 s leaves 9 s on the request.
  std::uint64_t in_us(std::chrono::seconds s) const { return kova_host_kit::testing::us_from_now(clock, s); }
  std::vector<lv1::ApprovalDecision> decisions() const { return kova_host_kit::testing::decisions_sent(*api); }
  // Sends a left press and release straight to the widget at its centre, without going through the
  // window system. The release names the left button as its cause but lists no button as still
  // held, as a real one does.
  static void click(QWidget* w, bool injected) {
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
    QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, {});
    // The comma keeps both insertions under the if; written as two statements, the release would
    // be tagged on untagged clicks too.
    if (injected) tagged().insert(&press), tagged().insert(&release);
    QCoreApplication::sendEvent(w, &press);
    QCoreApplication::sendEvent(w, &release);
    tagged().erase(&press), tagged().erase(&release);
    QCoreApplication::processEvents();
  }
  // Only the press is sent, with no release, so whatever a test sees afterwards was caused by the
  // key going down.
  static void key(QWidget* w, int k, bool injected) {
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
    if (injected) tagged().insert(&press);
    QCoreApplication::sendEvent(w, &press);
    tagged().erase(&press);
    // The panel acts on its keys from the event loop, and shows the next
    // request from there.
    QCoreApplication::processEvents();
    // A second pass for work that the first one queued, such as the next request taking the place
    // of the one just refused.
    QCoreApplication::processEvents();
  }
  // Searches the whole tree below root and gives null when no child has that name and type. Tests
  // rely on the null to state that a control is absent; root itself must not be null.
  template <class T = QWidget>
  static T* child(QWidget* root, const char* name) {
    return root->findChild<T*>(QString::fromLatin1(name));
  }
  // A lookup that fails yields "<missing>", so the comparison in the test fails with a readable
  // text instead of crashing on a null pointer. text_of does the same.
  static QString symbol_of(QWidget* root, const char* name) {
    auto* s = child<kova_design::SymbolView>(root, name);
    return s ? s->symbol() : QStringLiteral("<missing>");
  }
  static QString text_of(QWidget* root, const char* name) {
    auto* l = child<QLabel>(root, name);
    return l ? l->text() : QStringLiteral("<missing>");
  }
  // The directory macro is joined to its neighbour at compile time, so it must be a string
  // literal. The result of save is ignored: a directory that cannot be written fails no test.
  void save_picture(QWidget* w, const char* name) {
    w->adjustSize();
    w->grab().save(QStringLiteral(KOVA_PICTURES_DIR "/") + QString::fromLatin1(name), "PNG");
  }
};

TEST(ApprovalTexts, TitleAndRequestLineFollowKindAndVerification) {
  struct Case {
    bool call;
    bool verified;
    std::string name;
    QString title;
    QString line;
  };
  // The name goes into the title unchanged. An empty one therefore leaves a leading space when
  // verified and a pair of empty quotes when not.
  const std::vector<Case> cases = {
      {false, true, "Ada", QStringLiteral("Ada wants to connect"), QStringLiteral("Wants to connect")},
      {false, true, "", QStringLiteral(" wants to connect"), QStringLiteral("Wants to connect")},
      {false, false, "", QStringLiteral("A device that says it is \u201C\u201D wants to connect"),
       QStringLiteral("Wants to connect \u00B7 Unverified")},
      {true, false, "Ada", QStringLiteral("A device that says it is \u201CAda\u201D is calling"),
       QStringLiteral("Voice call \u00B7 Unverified")},
      {true, true, "Ada", QStringLiteral("Ada is calling"), QStringLiteral("Voice call")},
  };
  for (const auto& c : cases) {
    lv1::PendingApproval p;
    p.mutable_session()->set_viewer_name(c.name);
    p.mutable_session()->set_org_verified(c.verified);
    if (c.call) {
      // A request for permissions only, with the microphone in its maximum, is what the prompt
      // takes for a call; the other cases leave both unset and read as a connection.
      p.set_permissions_only(true);
      p.mutable_maximum()->set_microphone(true);
    }
    const ApprovalPrompt prompt(p, {}, 0, {});
    EXPECT_EQ(approval_title(prompt), c.title) << c.name;
    EXPECT_EQ(approval_request_line(prompt), c.line) << c.name;
  }
  EXPECT_EQ(short_label(K::microphone), QStringLiteral("Talk (microphone)"));
  EXPECT_EQ(short_label(K::power), QStringLiteral("Restart and lock"));
}

// The arguments are the present time and the deadline. At 1 ms there are 29.999 s left, shown as
// 30; at 29999 ms the last millisecond still shows 1. Zero thus appears only once the deadline is
// reached, and 31 s gives 0 rather than -1.
TEST(ApprovalTexts, SecondsLeftRoundUpAndStopAtZero) {
  EXPECT_EQ(ApprovalView::seconds_left(0s, 30s), 30);
  EXPECT_EQ(ApprovalView::seconds_left(1ms, 30s), 30);
  EXPECT_EQ(ApprovalView::seconds_left(1s, 30s), 29);
  EXPECT_EQ(ApprovalView::seconds_left(29999ms, 30s), 1);
  EXPECT_EQ(ApprovalView::seconds_left(30s, 30s), 0);
  EXPECT_EQ(ApprovalView::seconds_left(31s, 30s), 0);
}

TEST_F(ApprovalFixture, AcceptOpensAfterOneSecondAndClosesAtTheDeadline) {
  ApprovalView view(*model);
  arrive(pending('a', "Ada", true, {K::view, K::control}, in_us(10s)));
  auto* accept = child<QAbstractButton>(&view, "approvalAccept");
  ASSERT_NE(accept, nullptr);
  EXPECT_FALSE(accept->isEnabled());
  EXPECT_EQ(text_of(&view, "approvalCountdown"), QStringLiteral("10 s"));
  EXPECT_EQ(child(&view, "approvalWarning"), nullptr);  // verified
  EXPECT_EQ(text_of(&view, "approvalVerified"), QStringLiteral("Verified organisation"));
  EXPECT_EQ(symbol_of(&view, "approvalTimerSymbol"), "timer");
  EXPECT_EQ(symbol_of(&view, "approvalVerifiedSymbol"), "checkmark.seal.fill");
  EXPECT_EQ(child(&view, "approvalSymbol"), nullptr);  // a connect request has no kind symbol
  EXPECT_EQ(text_of(&view, "approvalKey"), QStringLiteral("Key 01ab cdef"));

  // 750 ms and then 250 ms make exactly 1000 ms. The guard must hold through the first step and
  // open on the second, when the countdown reads 10 - 1 = 9.
  clock.advance(750ms);
  EXPECT_FALSE(accept->isEnabled());
  clock.advance(250ms);  // the tick at exactly one second
  EXPECT_TRUE(accept->isEnabled());
  EXPECT_EQ(text_of(&view, "approvalCountdown"), QStringLiteral("9 s"));

  // 1 s has passed already, so 9 s more reaches the 10 s deadline exactly.
  clock.advance(9s);  // the deadline: the model refuses on its own
  EXPECT_FALSE(model->prompt());
  ASSERT_EQ(decisions().size(), 1u);
  EXPECT_FALSE(decisions()[0].accept());
  // Looked up again by name, because the button behind `accept` belonged to the content that is
  // gone and the old pointer must not be used.
  EXPECT_EQ(child(&view, "approvalAccept"), nullptr);  // the content went with the prompt
}

TEST_F(ApprovalFixture, ChoicesGoIntoThePromptAndAcceptSendsThem) {
  ApprovalView view(*model);
  arrive(pending('a', "Ada", false, {K::view, K::control, K::files}, in_us(30s)));
  EXPECT_NE(child(&view, "approvalWarning"), nullptr);
  EXPECT_EQ(symbol_of(&view, "approvalWarningSymbol"), "exclamationmark.triangle.fill");
  EXPECT_EQ(symbol_of(&view, "approvalVerifiedSymbol"), "questionmark.circle");
  auto* control = child<QCheckBox>(&view, "approvalPermission.control");
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(child(&view, "approvalPermission.power"), nullptr);  // not offered
  // Set by code rather than by a click, so the input filter plays no part. Both choices must reach
  // the model's prompt at once, before any answer is given.
  control->setChecked(false);
  child<QCheckBox>(&view, "approvalRemember")->setChecked(true);
  EXPECT_FALSE(kova_host_kit::flag(model->prompt()->permissions, K::control));
  EXPECT_TRUE(model->prompt()->remember);

  // Passes the one-second guard; before that Accept is disabled and the click would send nothing.
  clock.advance(1s);
  click(child(&view, "approvalAccept"), false);
  ASSERT_EQ(decisions().size(), 1u);
  EXPECT_TRUE(decisions()[0].accept());
  EXPECT_FALSE(decisions()[0].permissions().control());
  EXPECT_TRUE(decisions()[0].permissions().view());
  EXPECT_TRUE(decisions()[0].remember_user_scoped_device());
}

TEST_F(ApprovalFixture, ReturnRefusesAtOnceAndACallOffersNoGrid) {
  ApprovalView view(*model);
  lv1::PendingApproval call = pending('c', "Ada", true, {K::microphone}, in_us(30s));
  // Has to be set before the request arrives, since the prompt's kind is read from it.
  call.set_permissions_only(true);
  arrive(call);
  ASSERT_EQ(model->prompt()->request(), ApprovalPrompt::Request::call);
  EXPECT_EQ(symbol_of(&view, "approvalSymbol"), "phone.fill");
  EXPECT_EQ(child(&view, "approvalPermission.microphone"), nullptr);
  EXPECT_NE(child(&view, "approvalExplanation"), nullptr);
  EXPECT_EQ(child<QAbstractButton>(&view, "approvalDeny")->text(), QStringLiteral("Decline"));
  EXPECT_EQ(child<QAbstractButton>(&view, "approvalAccept")->text(), QStringLiteral("Answer"));
  EXPECT_EQ(child(&view, "approvalRemember"), nullptr);  // permissions only
  // The clock has not moved since the request arrived: refusing does not wait for the second that
  // Accept waits for.
  key(&view, Qt::Key_Return, false);
  ASSERT_EQ(decisions().size(), 1u);
  EXPECT_FALSE(decisions()[0].accept());
}

TEST_F(ApprovalFixture, TaggedInputNeverAnswersThePanel) {
  ApprovalPresenter presenter(*model);
  arrive(pending('a', "Ada", true, {K::view}, in_us(30s)));
  ApprovalPanel* panel = presenter.panel();
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_TRUE(panel->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(panel->windowFlags() & Qt::WindowCloseButtonHint);
  // Accept must be open here. While it is disabled a click would be dropped anyway, and the test
  // would pass without proving anything about the tag.
  clock.advance(1s);

  auto* view = child(panel, "approvalView");
  click(child(panel, "approvalAccept"), true);
  key(view, Qt::Key_Return, true);
  key(view, Qt::Key_Escape, true);
  click(child(panel, "approvalPermission.view"), true);
  {
    // On X11 the agent's clicks carry no tag but come from the XTEST device.
    static auto* xtest = new QPointingDevice(QStringLiteral("Virtual core XTEST pointer"), 4244,
                                             QInputDevice::DeviceType::Mouse, QPointingDevice::PointerType::Generic,
                                             QInputDevice::Capability::Position, 1, 3);
    // These two events are not in tagged(), so the lookup gives them 7 like a person's input; only
    // the pointing device they name can give them away.
    QWidget* accept = child(panel, "approvalAccept");
    const QPointF at(accept->width() / 2.0, accept->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, at, accept->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {}, xtest);
    QMouseEvent release(QEvent::MouseButtonRelease, at, accept->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, {},
                        xtest);
    QCoreApplication::sendEvent(accept, &press);
    QCoreApplication::sendEvent(accept, &release);
    QCoreApplication::processEvents();
  }
  // Return and Escape would each have sent a refusal, so an empty list shows that tagged input
  // cannot even refuse.
  EXPECT_TRUE(decisions().empty());
  EXPECT_TRUE(kova_host_kit::flag(model->prompt()->permissions, K::view));

  // Entering carries no weight, tagged or not.
  QEvent enter(QEvent::Enter);
  tagged().insert(&enter);
  EXPECT_FALSE(InjectedInput::is_injected(enter));
  tagged().erase(&enter);

  // The person's own click, any other user data: accepted.
  save_picture(panel, "approval-panel.png");
  click(child(panel, "approvalAccept"), false);
  ASSERT_EQ(decisions().size(), 1u);
  EXPECT_TRUE(decisions()[0].accept());
  EXPECT_FALSE(panel->isVisible());
  EXPECT_EQ(presenter.panel(), panel);  // kept for the next prompt
}

TEST_F(ApprovalFixture, TheWindowManagerCannotCloseOrMinimiseAPendingRequestAway) {
  ApprovalPresenter presenter(*model);
  arrive(pending('a', "Ada", true, {K::view}, in_us(30s)));
  ApprovalPanel* panel = presenter.panel();
  ASSERT_NE(panel, nullptr);
  // The close button or Alt+F4 arrive as a close event.
  EXPECT_FALSE(panel->close());
  // QWidget::close returns false when the close event was ignored, and the window then has to be
  // still on screen.
  EXPECT_TRUE(panel->isVisible());
  panel->showMinimized();
  QCoreApplication::processEvents();
  EXPECT_FALSE(panel->windowState() & Qt::WindowMinimized);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_TRUE(model->prompt());
  // An ignored close must not count as an answer: the model keeps its prompt and nothing is sent.
  EXPECT_TRUE(decisions().empty());
  // The answer still takes it away.
  clock.advance(1s);
  click(child(panel, "approvalDeny"), false);
  EXPECT_FALSE(panel->isVisible());
  ASSERT_EQ(decisions().size(), 1u);
}

TEST_F(ApprovalFixture, ThePanelReturnsForTheNextRequestAndTracesEachShowing) {
  ::setenv("KOVA_HOST_TRACE", "", 1);
  ApprovalPresenter presenter(*model);
  ::unsetenv("KOVA_HOST_TRACE");
  // The variable was set only while the presenter was built, so its setting is taken then and
  // kept; being present is enough, even with an empty value.
  ASSERT_TRUE(presenter.trace());
  std::vector<std::string> lines;
  presenter.write_trace = [&](const std::string& l) { lines.push_back(l); };

  arrive(pending('a', "Ada", true, {K::view}, in_us(30s)));
  arrive(pending('b', "Bo", true, {K::view}, in_us(30s)));
  // The second request waits behind the first, so two arrivals make one showing and one line.
  ASSERT_EQ(lines.size(), 1u);
  // The manual clock does not move between the arrival and the showing, which makes the delay
  // exactly zero and the text predictable.
  EXPECT_EQ(lines[0], "prompt visible 0.000000 seconds after the approval event arrived\n");
  const QPoint where = presenter.panel()->pos();
  // The edit changes the prompt but not the request it belongs to, so the panel neither counts it
  // as a new showing nor moves.
  model->edit_prompt([](ApprovalPrompt& p) { p.remember = true; });  // no second showing
  QCoreApplication::processEvents();
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(presenter.panel()->pos(), where);

  // Escape refuses 'a', which brings 'b' to the front: a new showing, with a second line and a
  // fresh position.
  key(child(presenter.panel(), "approvalView"), Qt::Key_Escape, false);
  ASSERT_TRUE(model->prompt());
  EXPECT_EQ(model->prompt()->pending.request(), std::string(32, 'b'));
  EXPECT_TRUE(presenter.panel()->isVisible());
  const QPoint off = presenter.panel()->frameGeometry().center() -
                    QGuiApplication::primaryScreen()->availableGeometry().center();
  // Halving odd sizes can shift the centre by a pixel each way, and 1 + 1 = 2 is the most allowed.
  EXPECT_LE(off.manhattanLength(), 2);  // centered again
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(text_of(presenter.panel(), "approvalTitle"), QStringLiteral("Bo wants to connect"));

  key(child(presenter.panel(), "approvalView"), Qt::Key_Escape, false);
  EXPECT_FALSE(model->prompt());
  EXPECT_FALSE(presenter.panel()->isVisible());

  // Built after the variable was removed, so it does not trace, although the first presenter in
  // the same process still does.
  ApprovalPresenter quiet(*model);
  EXPECT_FALSE(quiet.trace());
}

// A title of one, two or three lines wraps before the countdown, keeps a
// gap to it and is shown whole: the panel is as high as the wrapped title
// needs.
TEST_F(ApprovalFixture, ALongTitleWrapsBeforeTheCountdown) {
  ApprovalPresenter presenter(*model);
  // Three names, each unverified and verified, use the letters a to f, so no two rounds share a
  // request id.
  char id = 'a';
  for (const char* name : {"Bo", "Wes Park", "Maximiliane Featherstonehaugh of the Northern Workshop"}) {
    for (const bool verified : {false, true}) {
      // 117 s gives the countdown three digits, which leaves the title less room than a two-digit
      // one would.
      arrive(pending(id++, name, verified, {K::view, K::control}, in_us(117s)));
      QCoreApplication::processEvents();
      ASSERT_NE(presenter.panel(), nullptr);
      ASSERT_TRUE(presenter.panel()->isVisible());
      auto* title = child<QLabel>(presenter.panel(), "approvalTitle");
      auto* countdown = child<QLabel>(presenter.panel(), "approvalCountdown");
      ASSERT_TRUE(title && countdown);
      ASSERT_EQ(title->text(), approval_title(*model->prompt()));
      EXPECT_EQ(countdown->text(), QStringLiteral("117 s"));
      // geometry() is relative to a widget's parent, so the gap below is meaningful only while
      // this widget and the title share one.
      const QRect timer = countdown->parentWidget()->geometry();
      const std::string what = title->text().toStdString();
      // QRect::right() is the last pixel inside, not the edge after it: a title ending at pixel 99
      // and a timer starting at 107 give 8, with 7 free pixels between.
      EXPECT_GE(timer.left() - title->geometry().right(), 8) << what;
      // A label lower than its height for the given width would cut off its last line.
      EXPECT_GE(title->height(), title->heightForWidth(title->width())) << what;
      EXPECT_LE(timer.right(), ApprovalView::kWidth - 24) << what;
      // The next texts start below the title.
      auto* below = child<QLabel>(presenter.panel(), "approvalVerified");
      // Both points are mapped to the panel first, so the comparison holds even if the two labels
      // have different parents.
      EXPECT_GT(below->mapTo(presenter.panel(), QPoint()).y(), title->mapTo(presenter.panel(), QPoint(0, title->height())).y())
          << what;
      // Refused before the next round, since a new request would otherwise wait behind this one
      // and the panel would keep showing the old title.
      key(child(presenter.panel(), "approvalView"), Qt::Key_Escape, false);
      ASSERT_FALSE(model->prompt());
    }
  }
}

TEST_F(ApprovalFixture, NamesAreShownAsPlainText) {
  ApprovalView view(*model);
  // As rich text the tags would vanish from the title and the image would point at a local file.
  const std::string name = "<b>x</b><img src=file:///etc/passwd>";
  arrive(pending('a', name, true, {K::view}, in_us(30s)));
  auto* title = child<QLabel>(&view, "approvalTitle");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->textFormat(), Qt::PlainText);
  EXPECT_EQ(title->text(), QString::fromStdString(name) + QStringLiteral(" wants to connect"));
  // A QLabel starts out guessing the format from its text, so a label added later without an
  // explicit plain format fails here, whichever text it shows.
  for (auto* label : view.findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
}

}  // namespace
}  // namespace kova_host_ui
