/*
 * Checks the Kova controls from the outside: which colour tokens and sizes they choose, how they
 * react to events, where layouts put them and what pixels they paint. Pure functions are run
 * through tables, while the layout tests show the widget first, since they read positions and
 * sizes from a laid-out window. Two pixel tests measure against colours resolved from the same
 * tokens, so the appearance drawn must be the one resolved. Flags such as dark appearance are set
 * on a parent and reach the control through it.
 */
#include <gtest/gtest.h>

#include <QtWidgets/QHBoxLayout>

#include <QtWidgets/QLabel>

#include <QtWidgets/QPushButton>

#include <QtGui/QEnterEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollBar>

#include "kova_design/buttons.hpp"
#include "kova_design/fields.hpp"
#include "kova_design/section_header.hpp"
#include "kova_design/shortcut_hint.hpp"
#include "kova_design/split_shell.hpp"
#include "kova_design/text.hpp"
#include "test_support.hpp"

namespace kova_design {
namespace {

TEST(KovaButtonLook, ColoursByProminenceRoleAndState) {
  // Disabled wins over the role: the two prominent disabled rows expect the same colours,
  // destructive or not. The border depends on prominence alone. Tokens are compared by name, so no
  // appearance needs to be set.
  const struct {
    bool prominent, destructive, enabled;
    ColorToken label, fill;
    bool border;
  } cases[] = {
      {true, false, true, Color::kovaOnAccent, Color::kovaAccent, false},
      {true, true, true, Color::kovaOnDanger, Color::kovaDanger, false},
      {true, true, false, Color::kovaInk2, Color::kovaSurface2, false},
      {true, false, false, Color::kovaInk2, Color::kovaSurface2, false},
      {false, false, true, Color::kovaInk, Color::kovaSurface2, true},
      {false, true, true, Color::kovaDanger, Color::kovaSurface2, true},
      {false, true, false, Color::kovaInk2, Color::kovaSurface2, true},
  };
  for (const auto& c : cases) {
    const KovaButtonLook look = kovaButtonLook(c.prominent, c.destructive, c.enabled);
    EXPECT_EQ(look.label, c.label) << c.prominent << c.destructive << c.enabled;
    EXPECT_EQ(look.fill, c.fill) << c.prominent << c.destructive << c.enabled;
    EXPECT_EQ(look.border, c.border) << c.prominent << c.destructive << c.enabled;
  }
}

TEST(KovaButton, OnlyTheLargeSizeEnlarges) {
  // extraLarge belongs in this list: it keeps the ordinary padding and height, and large alone
  // differs.
  for (ControlSize size : {ControlSize::mini, ControlSize::small, ControlSize::regular, ControlSize::extraLarge}) {
    EXPECT_EQ(kovaButtonVerticalPadding(size), 8);
    EXPECT_EQ(kovaButtonMinimumHeight(size), 32);
  }
  EXPECT_EQ(kovaButtonVerticalPadding(ControlSize::large), 12);
  EXPECT_EQ(kovaButtonMinimumHeight(ControlSize::large), 40);
  KovaButton button(QStringLiteral("Connect"), KovaButton::Style::primary);
  EXPECT_GE(button.sizeHint().height(), 32);
  button.setControlSize(ControlSize::large);
  EXPECT_GE(button.sizeHint().height(), 40);
}

TEST(KovaButton, LabelKeepsAtMostTwoLines) {
  const QFont font = systemFont(TextStyle::body, QFont::DemiBold);
  const QFontMetricsF metrics(font);
  // Wide enough for "Connect to" with 2 pixels to spare but not for a third word, so the break has
  // to fall after "to".
  const int width = static_cast<int>(metrics.horizontalAdvance(QStringLiteral("Connect to")) + 2);
  EXPECT_EQ(kovaButtonLabelLines(QStringLiteral("Connect"), font, width), QStringList{QStringLiteral("Connect")});
  EXPECT_EQ(kovaButtonLabelLines(QStringLiteral("Connect to Mac"), font, width),
            (QStringList{QStringLiteral("Connect to"), QStringLiteral("Mac")}));
  const QStringList cut = kovaButtonLabelLines(QStringLiteral("Connect to the studio Mac now"), font, width);
  ASSERT_EQ(cut.size(), 2);
  EXPECT_EQ(cut[0], QStringLiteral("Connect to"));
  EXPECT_TRUE(cut[1].endsWith(QChar(0x2026))) << cut[1].toStdString();
  // At the width the button asks for, its title is one line.
  for (const QString title : {QStringLiteral("Show in Finder"), QStringLiteral("Change\u2026"),
                              QStringLiteral("Open System Settings")}) {
    for (const QFont& f : {font, systemFont(TextStyle::body, QFont::Medium)}) {
      // Rounded up, because text widths are fractional: 80.4 cut to 80 would be too narrow for the
      // title and wrap it.
      const int own = static_cast<int>(std::ceil(QFontMetricsF(f).horizontalAdvance(title)));
      EXPECT_EQ(kovaButtonLabelLines(title, f, own), QStringList{title}) << title.toStdString();
    }
  }
}

TEST(KovaButton, ATitleWithAnIconDrawsTheIconBeforeTheTitle) {
  KovaButton plain(QStringLiteral("Copy ID"), KovaButton::Style::primary);
  KovaButton with(QStringLiteral("Copy ID"), KovaButton::Style::primary);
  with.setSymbol(QStringLiteral("doc.on.doc"));
  // The icon may widen the button but not raise it, so buttons with and without one line up in a
  // row.
  EXPECT_GT(with.sizeHint().width(), plain.sizeHint().width() + 10);
  EXPECT_EQ(with.sizeHint().height(), plain.sizeHint().height());
  // More of the label's colour on the fill: the icon, in the label's colour.
  with.resize(with.sizeHint());
  plain.resize(plain.sizeHint());
  const QImage a = test::render(with), b = test::render(plain);
  test::writeOutput(a, QStringLiteral("button-with-icon"));
  // Neither button sets an appearance, so this colour matches what is drawn only while the default
  // environment is light.
  const QColor label = Color::kovaOnAccent.resolve(Appearance::light);
  auto inked = [&](const QImage& image) {
    int n = 0;
    for (int x = 0; x < image.width(); ++x) {
      for (int y = 0; y < image.height(); ++y) {
        const QColor c = image.pixelColor(x, y);
        // The three channel differences are added up, so for a white label a pixel of 245, 245,
        // 245 counts (30) and one of 240, 240, 240 does not (45). Faint edge pixels are left out
        // that way.
        n += std::abs(c.red() - label.red()) + std::abs(c.green() - label.green()) + std::abs(c.blue() - label.blue()) < 40;
      }
    }
    return n;
  };
  // The same title is drawn in both, so a clear surplus comes from the icon; the margin of 20
  // allows for small differences at the text's edges.
  EXPECT_GT(inked(a), inked(b) + 20);
}

TEST(KovaButton, DisabledButtonNeverHovers) {
  KovaButton button(QStringLiteral("Disconnect"), KovaButton::Style::primary);
  button.setRole(ButtonRole::destructive);
  button.setEnabled(false);
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(&button, &enter);
  EXPECT_FALSE(button.hovering());
  button.setEnabled(true);
  QApplication::sendEvent(&button, &enter);
  EXPECT_TRUE(button.hovering());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&button, &leave);
  EXPECT_FALSE(button.hovering());
}

TEST(KovaButton, ClickOnlyWhenEnabledAndBarHitAreaIsTheCircle) {
  KovaButton button(QStringLiteral("Connect"), KovaButton::Style::primary);
  int clicks = 0;
  QObject::connect(&button, &QAbstractButton::clicked, [&] { ++clicks; });
  button.click();
  button.setEnabled(false);
  button.click();
  EXPECT_EQ(clicks, 1);

  struct Probe : KovaButton {
    using KovaButton::KovaButton;
    bool hits(QPoint p) const { return hitButton(p); }
  } bar(QStringLiteral("Files"), QStringLiteral("folder"));
  bar.resize(32, 32);
  // The circle has its centre at (16, 16) and a radius of 16. The point (16, 1) lies 15 away and
  // hits; the corner point (1, 1) lies about 21 away and misses, though it is inside the square
  // widget.
  EXPECT_TRUE(bar.hits(QPoint(16, 16)));
  EXPECT_TRUE(bar.hits(QPoint(16, 1)));
  EXPECT_FALSE(bar.hits(QPoint(1, 1)));
}

TEST(KovaButton, RendersMatchingTheReference) {
  QWidget row;
  row.resize(340, 48);
  // Fixes the appearance on the parent, so the picture does not depend on the process default.
  setEnvironmentValue(&row, EnvironmentKey::darkAppearance, false);
  auto* primary = new KovaButton(QStringLiteral("Connect"), KovaButton::Style::primary, &row);
  auto* secondary = new KovaButton(QStringLiteral("Cancel"), KovaButton::Style::secondary, &row);
  auto* danger = new KovaButton(QStringLiteral("Disconnect"), KovaButton::Style::primary, &row);
  danger->setRole(ButtonRole::destructive);
  // Left edges are fixed numbers while sizes come from sizeHint(), so a change in one button's
  // width does not move the others.
  primary->setGeometry(QRect(QPoint(8, 8), primary->sizeHint()));
  secondary->setGeometry(QRect(QPoint(110, 8), secondary->sizeHint()));
  danger->setGeometry(QRect(QPoint(200, 8), danger->sizeHint()));
  const QImage image = test::render(row);
  test::writeOutput(image, QStringLiteral("buttons"));
  EXPECT_EQ(test::compareWithReference(image, QStringLiteral("buttons")), QString());
}

// A button with the keyboard focus shows a ring that stands out from its
// fill, primary and destructive ones too (an accent ring on the accent fill
// showed nothing), in both appearances; without the focus there is none.
TEST(KovaButton, TheFocusRingShowsOnEveryFill) {
  struct Case {
    KovaButton::Style style;
    ButtonRole role;
  };
  const Case cases[] = {{KovaButton::Style::primary, ButtonRole::none},
                        {KovaButton::Style::primary, ButtonRole::destructive},
                        {KovaButton::Style::secondary, ButtonRole::none}};
  for (const bool dark : {false, true}) {
    for (const auto& [style, role] : cases) {
      QWidget window;
      setEnvironmentValue(&window, EnvironmentKey::darkAppearance, dark);
      // Exists to take the focus away from the tested button, so the state without a ring can be
      // measured.
      auto* other = new KovaButton(QStringLiteral("Deny"), KovaButton::Style::secondary, &window);
      auto* button = new KovaButton(QStringLiteral("Accept"), style, &window);
      button->setRole(role);
      other->setGeometry(QRect(QPoint(0, 0), other->sizeHint()));
      button->setGeometry(QRect(QPoint(0, 50), QSize(120, 40)));
      window.resize(140, 100);
      window.show();
      window.activateWindow();
      const KovaButtonLook look = kovaButtonLook(style == KovaButton::Style::primary,
                                                 role == ButtonRole::destructive, true);
      const QColor fill = look.fill.resolve(button);
      // The strongest contrast to the fill along the line a little in from
      // the edge, away from the label.
      const auto ring_contrast = [&] {
        // grab() paints the button afresh, so each call measures the focus state of that moment.
        const QImage image = button->grab().toImage();
        double strongest = 1;
        // With the 120 pixel wide button and a device pixel ratio of 1 this covers x from 12 to
        // 107 and the top six rows, so the corners stay out.
        for (int x = 12; x < image.width() - 12; ++x)
          for (int y = 0; y < 6; ++y) strongest = std::max(strongest, contrastRatio(image.pixelColor(x, y), fill));
        return strongest;
      };
      const char* look_name = dark ? "dark" : "light";
      other->setFocus(Qt::TabFocusReason);
      // Window activation can arrive through the event loop, which has to run before a button can
      // hold the focus.
      QApplication::processEvents();
      // The limit also covers the border of the secondary button: it has to stay faint, or it
      // would pass for a ring.
      EXPECT_LT(ring_contrast(), 1.5) << look_name << " " << int(style) << " " << int(role);
      button->setFocus(Qt::TabFocusReason);
      QApplication::processEvents();
      // Stops here if the window system refused the focus, since a missing ring would then prove
      // nothing.
      ASSERT_TRUE(button->hasFocus());
      EXPECT_GE(ring_contrast(), 3.0) << look_name << " " << int(style) << " " << int(role);
    }
  }
}

TEST(KovaField, BorderWidthByFocusAndContrast) {
  // Focus and increased contrast each add 1 to a base width of 1.
  EXPECT_EQ(kovaFieldBorderWidth(false, false), 1);
  EXPECT_EQ(kovaFieldBorderWidth(true, false), 2);
  EXPECT_EQ(kovaFieldBorderWidth(false, true), 2);
  EXPECT_EQ(kovaFieldBorderWidth(true, true), 3);

  QWidget page;
  auto* field = kovaField(new QLineEdit, 10, &page);
  setEnvironmentValue(&page, EnvironmentKey::increasedContrast, true);
  EXPECT_EQ(field->borderWidth(), 2);
  field->setFocused(true);
  EXPECT_EQ(field->borderWidth(), 3);
  EXPECT_GE(field->sizeHint().height(), 32);
  field->setEnabled(false);
  EXPECT_NE(field->graphicsEffect(), nullptr);
}

// Rows of every kind start and end at the same inset from the group's
// edges, so trailing controls line up and none sits on the group's edge.
TEST(KovaForm, RowsShareOneInset) {
  KovaForm form;
  auto* set = new QPushButton(QStringLiteral("Set\u2026"));
  form.addRow(QStringLiteral("Password"), set);
  // A row that is a whole widget with its button pushed right by a stretch, to compare with the
  // labelled row above.
  auto* stepper = new QWidget;
  auto* h = new QHBoxLayout(stepper);
  h->setContentsMargins(0, 0, 0, 0);
  h->addStretch(1);
  auto* plus = new QPushButton(QStringLiteral("+"), stepper);
  h->addWidget(plus);
  form.addRow(stepper);
  form.addRow(new QLabel(QStringLiteral("Header")));
  form.resize(500, 400);
  form.show();
  QCoreApplication::processEvents();
  QWidget* group = stepper->parentWidget();
  for (QWidget* row : group->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    EXPECT_EQ(row->geometry().left(), KovaForm::kRowInset);
    // QRect::right() is left + width - 1, so the last column inside a 500 wide group is 499, less
    // the inset.
    EXPECT_EQ(row->geometry().right(), group->width() - 1 - KovaForm::kRowInset);
  }
  // The two buttons can sit at different depths, so both edges are mapped into the group. This x
  // is one past the last column, hence no - 1 in the final check.
  const auto rightEdge = [&](QWidget* w) { return w->mapTo(group, QPoint(w->width(), 0)).x(); };
  EXPECT_EQ(rightEdge(set), rightEdge(plus));
  EXPECT_EQ(rightEdge(plus), group->width() - KovaForm::kRowInset);
}

TEST(ShortcutHint, KeysOfShortcuts) {
  using S = KeyboardShortcut;
  const QString ctrl(QChar(0x2303)), opt(QChar(0x2325)), shift(QChar(0x21E7)), cmd(QChar(0x2318));
  // Modifiers come out as control, option, shift, command whatever order they were combined in. A
  // key without a known code falls back to its text in upper case, "k" to "K".
  const struct {
    KeyboardShortcut shortcut;
    QStringList keys;
  } cases[] = {
      {{Qt::Key_Q, {}, S::command}, {cmd, QStringLiteral("Q")}},
      {{Qt::Key_Return, {}, S::command | S::shift | S::option | S::control},
       {ctrl, opt, shift, cmd, QString(QChar(0x21A9))}},
      {{Qt::Key_unknown, QStringLiteral("k"), S::command}, {cmd, QStringLiteral("K")}},
      {{Qt::Key_Escape, {}, 0}, {QStringLiteral("esc")}},
      {{Qt::Key_Backspace, {}, 0}, {QString(QChar(0x232B))}},
      {{Qt::Key_Delete, {}, 0}, {QString(QChar(0x2326))}},
      {{Qt::Key_Tab, {}, 0}, {QString(QChar(0x21E5))}},
      {{Qt::Key_Space, {}, 0}, {QString(QChar(0x2423))}},
      {{Qt::Key_Left, {}, S::shift}, {shift, QString(QChar(0x2190))}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortcutKeys(c.shortcut, KeyNames::glyphs), c.keys) << c.keys.join(' ').toStdString();
  }
  // Qt's Mac convention: Control stands for command, Meta for control.
  EXPECT_EQ(shortcutKeys(S::fromKeyCombination(Qt::ControlModifier | Qt::MetaModifier | Qt::Key_K), KeyNames::glyphs),
            (QStringList{ctrl, cmd, QStringLiteral("K")}));
}

TEST(ShortcutHint, KeysAreNamedAsThisKeyboardPrintsThem) {
  using S = KeyboardShortcut;
  // Here command is named Ctrl and moves to the front, while control becomes Super and comes last
  // before the key. Escape reads "esc" in both styles.
  const struct {
    KeyboardShortcut shortcut;
    QStringList keys;
  } cases[] = {
      {{Qt::Key_Q, {}, S::command}, {"Ctrl", "Q"}},
      {{Qt::Key_E, {}, S::command | S::shift}, {"Ctrl", "Shift", "E"}},
      {{Qt::Key_Return, {}, S::command | S::shift | S::option | S::control}, {"Ctrl", "Alt", "Shift", "Super", "Enter"}},
      {{Qt::Key_Backspace, {}, S::option}, {"Alt", "Backspace"}},
      {{Qt::Key_Escape, {}, 0}, {"esc"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortcutKeys(c.shortcut, KeyNames::words), c.keys) << c.keys.join(' ').toStdString();
  }
#ifndef Q_OS_MACOS
  // Here the keys are Ctrl and Alt: the hints name them so.
  EXPECT_EQ(platformKeyNames(), KeyNames::words);
  EXPECT_EQ(ShortcutHint(KeyboardShortcut{Qt::Key_O, {}, S::command}).keys(), (QStringList{"Ctrl", "O"}));
#endif
}

TEST(ShortcutHint, ReadsAsOneElementAndKeepsRepeatedKeys) {
  // 15 sets the lowest four bits, which are the four modifiers in the expected name.
  ShortcutHint hint(KeyboardShortcut{Qt::Key_Return, {}, 15}, nullptr, KeyNames::glyphs);
  EXPECT_EQ(hint.accessibleName(), QString::fromUtf8("⌃ ⌥ ⇧ ⌘ ↩"));
  EXPECT_TRUE(hint.findChildren<QWidget*>().isEmpty());
  ShortcutHint twice(QStringList{QStringLiteral("A"), QStringLiteral("A")});
  // Two equal keys must stay two: each at least 20 wide with a gap of 3 gives 43.
  EXPECT_GE(twice.sizeHint().width(), 2 * 20 + 3);
  ShortcutHint empty(QStringList{});
  EXPECT_EQ(empty.accessibleName(), QString());
  EXPECT_EQ(empty.sizeHint(), QSize(0, 0));
}

TEST(KovaSectionHeader, CountFollowsTheLocale) {
  KovaSectionHeader header(QStringLiteral("Favourites"), 1234);
  // The locale is changed after construction, so the count has to be written anew each time rather
  // than once in the constructor.
  header.setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
  EXPECT_EQ(header.countText()->text(), QStringLiteral("1,234"));
  header.setLocale(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_EQ(header.countText()->text(), QStringLiteral("1.234"));
  KovaSectionHeader bare(QStringLiteral("Favourites"));
  EXPECT_EQ(bare.countText(), nullptr);
  EXPECT_EQ(bare.titleText()->textFormat(), Qt::PlainText);
}

TEST(KovaSplitView, SidebarStaysBetween192And320AndCannotCollapse) {
  KovaSplitView split(new QWidget, new QWidget);
  split.resize(1000, 600);
  split.show();
  QWidget* sidebar = split.sidebarColumn();
  EXPECT_EQ(sidebar->width(), 224);
  split.setSizes({50, 950});
  EXPECT_EQ(sidebar->width(), 192);
  split.setSizes({600, 400});
  EXPECT_EQ(sidebar->width(), 320);
  // 0 is what a collapse would ask for; the sidebar goes to its minimum instead.
  split.setSizes({0, 1000});
  EXPECT_EQ(sidebar->width(), 192);
  EXPECT_FALSE(split.childrenCollapsible());
  EXPECT_EQ(KovaWindowMetrics::minimumSize, QSize(760, 520));
}

TEST(KovaFixedPage, FillFramesToThePageOtherwiseTallContentScrolls) {
  auto* tall = new QWidget;
  tall->setMinimumHeight(2000);
  KovaFixedPage scrolling(false, tall);
  scrolling.resize(400, 300);
  scrolling.show();
  EXPECT_EQ(scrolling.widget()->height(), 2000);
  EXPECT_GT(scrolling.verticalScrollBar()->maximum(), 0);

  auto* shortContent = new QWidget;
  shortContent->setFixedHeight(50);
  KovaFixedPage centred(false, shortContent);
  centred.resize(400, 300);
  centred.show();
  // The page's inner widget is stretched to the full 300, which gives the short content room to be
  // centred.
  EXPECT_EQ(centred.widget()->height(), 300);
  EXPECT_EQ(centred.verticalScrollBar()->maximum(), 0);
  // 50 high in 300 leaves 125 above, so the content covers rows 125 to 174; QRect::center() rounds
  // (125 + 174) / 2 down to 149.
  EXPECT_EQ(shortContent->geometry().center().y(), 150 - 1);

  auto* filled = new QWidget;
  KovaFixedPage fill(true, filled);
  fill.resize(400, 300);
  fill.show();
  EXPECT_EQ(fill.widget()->size(), QSize(400, 300));
  EXPECT_EQ(fill.verticalScrollBar()->maximum(), 0);
}

}  // namespace
}  // namespace kova_design
