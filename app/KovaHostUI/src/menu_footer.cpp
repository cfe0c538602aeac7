/*
 * Builds the command rows at the foot of the menu and runs the callbacks in MenuActions when they
 * are clicked. A row paints its own title and background, while a layout in it holds just the
 * shortcut hint. Clicks and shortcuts end in the same clicked signal, so one action serves both.
 * Changes in the model's status and sessions lead to update_rows, which hides rows that have
 * nothing to act on.
 */
#include "kova_host_ui/menu_footer.hpp"

#include <cctype>

#include <QtCore/QCoreApplication>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QApplication>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "kova_design/buttons.hpp"
#include "kova_design/text.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_ui/input_origin.hpp"
#include "kova_host_ui/key_rules.hpp"

namespace kova_host_ui {

namespace {

namespace kd = kova_design;
using Shortcut = kd::KeyboardShortcut;

// For Copy Kova ID, command and shift with Key_C give ControlModifier and ShiftModifier, which Qt
// takes as Cmd+Shift+C on a Mac and Ctrl+Shift+C elsewhere.
QKeySequence key_sequence(const Shortcut& s) {
  // Qt's convention for the Mac: Control stands for command.
  QKeyCombination combination(Qt::NoModifier, s.key);
  Qt::KeyboardModifiers m;
  if (s.modifiers & Shortcut::command) m |= Qt::ControlModifier;
  if (s.modifiers & Shortcut::shift) m |= Qt::ShiftModifier;
  if (s.modifiers & Shortcut::option) m |= Qt::AltModifier;
  if (s.modifiers & Shortcut::control) m |= Qt::MetaModifier;
  return QKeySequence(QKeyCombination(m, s.key));
}

// A hairline in the stroke colour with room above and below.
class MenuDivider final : public QWidget {
 public:
  MenuDivider(int horizontal, int vertical, QWidget* parent) : QWidget(parent), h_(horizontal) {
    // A vertical padding of 4 gives 9 pixels: the line is drawn at 9 / 2 = 4, with 4 above and 4
    // below it.
    setFixedHeight(1 + 2 * vertical);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(QRect(h_, height() / 2, width() - 2 * h_, 1), kd::Color::kovaStroke.resolve(this));
  }

 private:
  int h_;
};

QWidget* footer_divider(QWidget* parent) { return menu_divider(0, 4, parent); }

}  // namespace

QWidget* menu_divider(int horizontal_padding, int vertical_padding, QWidget* parent) {
  auto* line = new MenuDivider(horizontal_padding, vertical_padding, parent);
  line->setObjectName(QStringLiteral("menuFooter.divider"));
  return line;
}

// ---- a row

MenuRow::MenuRow(const QString& title, std::optional<Shortcut> shortcut, QWidget* parent) : QAbstractButton(parent) {
  setText(title);
  setFont(kd::Font::kovaBody());
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 4, 8, 4);
  row->addStretch(1);
  if (shortcut) {
    auto* hint = new kd::ShortcutHint(*shortcut, this);
    hint->setObjectName(QStringLiteral("menuRow.shortcut"));
    // Clicks on the hint go to the row beneath.
    hint->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* fade = new QGraphicsOpacityEffect(hint);
    fade->setOpacity(0.8);
    hint->setGraphicsEffect(fade);
    row->addWidget(hint);
    // Has to follow setText, which replaces a button's shortcut by the one in its text, or clears
    // it.
    setShortcut(key_sequence(*shortcut));
  }
}

// The layout knows nothing of the painted title, so its width and the 8 pixels on either side are
// added here. A title of 100 with a layout hint of 60 asks for 176.
QSize MenuRow::sizeHint() const {
  const QFontMetrics m(font());
  const QSize hint = layout() ? layout()->sizeHint() : QSize();
  return {m.horizontalAdvance(text()) + 16 + hint.width(), std::max(m.height() + 8, hint.height())};
}

void MenuRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (hovering_) {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 6, 6);
    p.fillPath(shape, kd::Color::kovaTint.resolve(this));
  }
  p.setPen(hovering_ ? QColor(Qt::white) : kd::Color::kovaInk.resolve(this));
  p.drawText(rect().adjusted(8, 4, -8, -4), Qt::AlignLeft | Qt::AlignVCenter, text());
  if (hasFocus()) kd::drawFocusRing(p, this, QRectF(rect()), 6, hovering_ ? QColor(Qt::white) : QColor());
}

void MenuRow::enterEvent(QEnterEvent* event) {
  hovering_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void MenuRow::leaveEvent(QEvent* event) {
  hovering_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

// ---- the footer

MenuFooter::MenuFooter(kova_host_kit::HostModel& model, const MenuActions& actions, QWidget* parent)
    : QWidget(parent), model_(model), actions_(actions), origin_(new InputOrigin(parent ? parent : this)) {
  // origin_ watches the parent if there is one: a shortcut's key goes to whatever has the focus
  // there, which need not be in the footer.
  setObjectName(QStringLiteral("menuFooter"));
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  auto row = [&](const char* name, const QString& title, std::optional<Shortcut> shortcut,
                 std::function<void()> action) {
    auto* r = new MenuRow(title, shortcut, this);
    r->setObjectName(QString::fromLatin1(name));
    connect(r, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
    stack->addWidget(r);
    return r;
  };
  // The member and not the parameter, because the actions run long after the constructor has
  // returned.
  const auto& a = actions_;
  row("menuFooter.open", tr("Open Orvane Kova Host"), Shortcut{Qt::Key_O, QStringLiteral("o"), Shortcut::command},
      [&a] {
        if (a.open_window) a.open_window();
      });
  copy_ = row("menuFooter.copyID", tr("Copy Kova ID"),
              Shortcut{Qt::Key_C, QStringLiteral("c"), Shortcut::command | Shortcut::shift}, [this] {
                const std::string id = model_.kova_id();
                std::string bare;
                // An ID of "123 456" is copied as "123456". The cast is needed because isspace is
                // undefined for negative values.
                for (const char ch : id)
                  if (!std::isspace(static_cast<unsigned char>(ch))) bare += ch;
                if (!bare.empty() && actions_.copy_text) actions_.copy_text(bare);
              });
  end_all_ = row("menuFooter.endAll", tr("End All Sessions\u2026"),
                 Shortcut{Qt::Key_E, QStringLiteral("e"), Shortcut::command | Shortcut::option}, [this] { end_all(); });
  stack->addWidget(footer_divider(this));
  setup_ = row("menuFooter.setup", tr("Setup\u2026"), std::nullopt, [&a] {
    if (a.open_setup) a.open_setup();
  });
  row("menuFooter.settings", tr("Settings\u2026"), Shortcut{Qt::Key_Comma, QStringLiteral(","), Shortcut::command},
      [&a] {
        if (a.open_settings) a.open_settings();
      });
  // The row exists only if the callback was there at construction, which is why its action calls
  // it unchecked.
  if (a.check_for_updates)
    row("menuFooter.updates", tr("Check for Updates\u2026"), std::nullopt, [&a] { a.check_for_updates(); });
  stack->addWidget(footer_divider(this));
  auto* quit = row("menuFooter.quit", tr("Quit Orvane Kova Host"),
                   Shortcut{Qt::Key_Q, QStringLiteral("q"), Shortcut::command}, [&a] {
                     if (a.quit)
                       a.quit();
                     else
                       QCoreApplication::quit();
                   });
  // Quitting asks nothing, also while sessions run: a key that reached the
  // focused row would quit unseen. A click or the shortcut still does.
  pressed_by_pointer_only(quit);

  connect(&model_, &kova_host_kit::HostModel::changed, this, [this](kova_host_kit::HostModel::Property p) {
    using P = kova_host_kit::HostModel::Property;
    if (p == P::status || p == P::sessions || p == P::kovaSessions) update_rows();
  });
  update_rows();
}

// Offering alone is not enough: without an open_setup callback the row stays hidden.
void MenuFooter::set_setup_offered(bool offered) { setup_->setVisible(offered && actions_.open_setup); }

// A hidden row is out of reach for its shortcut too, since Qt fires a button's shortcut only while
// it is visible.
void MenuFooter::update_rows() {
  copy_->setVisible(!model_.kova_id().empty());
  end_all_->setVisible(!model_.all_sessions().empty());
}

// The sessions are looked at again, as the last may have ended since the row was shown. Without a
// confirmation callback nothing is ended: a missing question counts as a no.
void MenuFooter::end_all() {
  if (origin_->injected() || model_.all_sessions().empty()) return;
  if (!actions_.confirm_end_all || !actions_.confirm_end_all()) return;
  auto task = model_.end_all_sessions();
  (void)task;
}

}  // namespace kova_host_ui
