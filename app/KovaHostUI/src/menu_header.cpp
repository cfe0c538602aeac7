/*
 * Draws the top of the menu panel: a title with a status line, and below it a card that tells the
 * state of the host's connection. A change reported by the model goes through schedule() to
 * rebuild(), which refreshes the status line in place but makes the card anew, so no pointer into
 * a card may be kept across a rebuild. When the host has an ID, the card holds a badge that copies
 * it and shows a mark for 1.5 s, timed by the model's clock. Badge and button share that state
 * through a dynamic property, which the badge writes and the button reads while painting.
 */
#include "kova_host_ui/menu_header.hpp"

#include "kova_host_ui/host_window.hpp"

#include <cctype>

#include <QtCore/QTimer>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "kova_design/app_icon_mark.hpp"
#include "kova_design/buttons.hpp"
#include "kova_design/status_dot.hpp"
#include "kova_design/symbols.hpp"
#include "kova_design/text.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_ui/setup_card.hpp"

namespace kova_host_ui {

namespace {

namespace kd = kova_design;
namespace hk = kova_host_kit;
using Kind = hk::HostModel::Connection::Kind;

constexpr auto kCopiedFor = std::chrono::milliseconds(1500);

// Plain text matters because some callers pass strings that come from the model, such as a notice:
// with automatic detection a label could take them for markup. The parent owns the label.
kd::KovaText* header_text(QWidget* parent, const char* name, const QString& s, const QFont& font,
                          kd::ColorToken color) {
  auto* t = new kd::KovaText(s, font, color, parent);
  t->setObjectName(QString::fromLatin1(name));
  t->setTextFormat(Qt::PlainText);
  t->setWordWrap(true);
  return t;
}

// A text after a spinning indicator: work under way.
QHBoxLayout* busy_line(QWidget* parent, QWidget* text) {
  auto* line = new QHBoxLayout;
  line->setSpacing(6);
  line->addWidget(new kd::StatusDot(kd::KovaStatus::connecting, false, parent), 0, Qt::AlignVCenter);
  line->addWidget(text, 1);
  return line;
}

// The 7-point status dot.
class HeaderDot final : public QWidget {
 public:
  explicit HeaderDot(QWidget* parent) : QWidget(parent) { setFixedSize(7, 7); }
  // Keeps the token and not a finished colour: paintEvent resolves it against this widget on each
  // paint, so a repaint picks up the colours then in force. The asset name is also set as a
  // property, which can be read without knowing this file-local class.
  void set_color(kd::ColorToken c) {
    color_ = c;
    setProperty("color", QString::fromLatin1(c.assetName()));
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color_.resolve(this));
    p.drawEllipse(QRectF(rect()));
  }

 private:
  kd::ColorToken color_ = kd::Color::kovaInk2;
};

// The symbol is 20 wide when prominent, else 16, and the widget adds 6 for the margin of 3 that
// paintEvent leaves on each side: 26 or 22 in all. The button changes no copied state itself;
// KovaIDBadge::set_copied() writes the property and asks for the repaint.
class CopyIDButton final : public QAbstractButton {
 public:
  CopyIDButton(bool prominent, QWidget* parent) : QAbstractButton(parent), symbol_(prominent ? 20 : 16) {
    setObjectName(QStringLiteral("kovaIDBadge.copy"));
    setToolTip(QStringLiteral("Copy Kova ID"));
    setFixedSize(symbol_ + 6, symbol_ + 6);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool copied = property("copied").toBool();
    kd::drawSymbol(p, copied ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc"),
                   QRectF(3, 3, symbol_, symbol_), (copied ? kd::Color::kovaSuccess : kd::Color::kovaInk2).resolve(this));
    if (hasFocus()) kd::drawFocusRing(p, this, QRectF(rect()), 6);
  }

 private:
  int symbol_;
};

// The prominent ID: the large title's size, monospaced, semibold.
QFont prominent_id_font() {
  QFont f = kd::Font::kovaTitle3MonoMedium();
  f.setPointSizeF(26);
  f.setWeight(QFont::DemiBold);
  return f;
}

}  // namespace

// ---- the Kova ID badge

KovaIDBadge::KovaIDBadge(hk::HostModel& model, const std::string& id, CopyText copy, bool prominent, QWidget* parent)
    : QWidget(parent), model_(model), id_(id), copy_(std::move(copy)), button_(new CopyIDButton(prominent, this)) {
  setObjectName(QStringLiteral("kovaIDBadge"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  auto* text = kd::kovaIDText(QString::fromStdString(id),
                              prominent ? prominent_id_font() : kd::Font::kovaTitle3MonoMedium(), this);
  text->setObjectName(QStringLiteral("kovaIDBadge.id"));
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // The characters are set apart by spaces so that a screen reader speaks them one by one and not
  // as a large number: an ID of 482 gets the name "Kova ID 4 8 2".
  QStringList spelled;
  for (const QChar c : QString::fromStdString(id)) spelled << QString(c);
  text->setAccessibleName(QStringLiteral("Kova ID ") + spelled.join(QLatin1Char(' ')));
  row->addWidget(text);
  row->addWidget(button_);
  row->addStretch(1);
  // The constructor's parameter copy hides the method of the same name, hence the this-> in the
  // lambda.
  connect(button_, &QAbstractButton::clicked, this, [this] { this->copy(); });
  set_copied(false);
}

// copied_ is true just while the timer is pending, so it tells whether there is one to cancel.
// Without the cancel the callback would run on a destroyed badge: MenuHeader::rebuild() can
// replace the card within the 1.5 s.
KovaIDBadge::~KovaIDBadge() {
  if (copied_) model_.clock().cancel(timer_);
}

// Hands on the ID without its whitespace, so "12 34" is passed as "1234". A press while the mark
// still shows copies and announces again but sets no second timer: with presses at 0 and 1.0 s the
// mark goes at 1.5 s. The early return also keeps timer_ naming the one pending timer.
void KovaIDBadge::copy() {
  std::string bare;
  // The cast is needed because std::isspace is undefined for negative values, which a plain char
  // may hold.
  for (const char ch : id_)
    if (!std::isspace(static_cast<unsigned char>(ch))) bare += ch;
  if (copy_) copy_(bare);
  announce(button_, tr("Kova ID copied"));
  if (copied_) return;  // the first copy's 1.5 s still run
  set_copied(true);
  timer_ = model_.clock().schedule(model_.clock().now() + kCopiedFor, [this] { set_copied(false); });
}

// Setting a dynamic property doesn't repaint the button by itself, so update() has to follow. The
// accessible name changes along with the symbol, which a screen reader can't see.
void KovaIDBadge::set_copied(bool copied) {
  copied_ = copied;
  button_->setProperty("copied", copied);
  button_->setAccessibleName(copied ? QStringLiteral("Copied") : QStringLiteral("Copy Kova ID"));
  button_->update();
}

// ---- the header

MenuHeader::MenuHeader(hk::HostModel& model, CopyText copy, QWidget* parent)
    : QWidget(parent), model_(model), copy_(std::move(copy)) {
  setObjectName(QStringLiteral("menuHeader"));
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(12);

  auto* title_row = new QHBoxLayout;
  title_row->setContentsMargins(4, 0, 4, 0);
  title_row->setSpacing(8);
  auto* mark = new kd::AppIconMark(kd::AppIconMark::Variant::standard, true, this);
  mark->setFixedSize(30, 30);
  title_row->addWidget(mark);
  auto* words = new QVBoxLayout;
  words->setSpacing(1);
  words->addWidget(header_text(this, "menuHeader.title", QStringLiteral("Orvane Kova Host"), kd::Font::kovaHeadline(),
                               kd::Color::kovaInk));
  auto* status_row = new QHBoxLayout;
  status_row->setSpacing(4);
  auto* dot = new HeaderDot(this);
  dot->setObjectName(QStringLiteral("menuHeader.dot"));
  dot_ = dot;
  status_row->addWidget(dot_, 0, Qt::AlignVCenter);
  status_text_ = header_text(this, "menuHeader.status", QString(), kd::Font::kovaCaption(), kd::Color::kovaInk2);
  status_row->addWidget(status_text_, 1);
  words->addLayout(status_row);
  title_row->addLayout(words, 1);
  stack->addLayout(title_row);

  card_box_ = new QVBoxLayout;
  card_box_->setContentsMargins(0, 0, 0, 0);
  stack->addLayout(card_box_);

  // Other properties are ignored, so anything newly shown in the header needs its property added
  // here, or it goes stale until some listed one changes.
  connect(&model_, &hk::HostModel::changed, this, [this](hk::HostModel::Property p) {
    using P = hk::HostModel::Property;
    if (p == P::connection || p == P::status || p == P::settings || p == P::sessions || p == P::kovaSessions)
      schedule();
  });
  rebuild();
}

// While connected, a count of 1 or more wins over the online state: with 2 the line reads "2
// connected", even if is_online() is false. Only a count of 0 lets the online check choose between
// the other two texts.
MenuHeader::Status MenuHeader::status(const hk::HostModel& model) {
  switch (model.connection().kind) {
    case Kind::connected:
      if (const auto n = model.connected_count(); n >= 1)
        return {QStringLiteral("%1 connected").arg(n), kd::Color::kovaAccent};
      if (model.is_online()) return {QStringLiteral("Online \u00B7 Ready"), kd::Color::kovaSuccess};
      return {QStringLiteral("Offline \u00B7 No internet"), kd::Color::kovaInk2};
    case Kind::connecting: return {QStringLiteral("Starting\u2026"), kd::Color::kovaInk2};
    case Kind::unavailable: return {QStringLiteral("Offline"), kd::Color::kovaWarning};
  }
  return {QString(), kd::Color::kovaInk2};
}

// Folds a run of changes into one rebuild: the first sets queued_, later ones return at once, and
// the zero timer fires when control is back in the event loop. Three properties changed in one go
// thus make one new card. With this as the timer's context, a header destroyed in between gets no
// call.
void MenuHeader::schedule() {
  if (queued_) return;
  queued_ = true;
  QTimer::singleShot(0, this, [this] {
    // Cleared before the rebuild, so that a change reported during it queues another one instead
    // of being lost.
    queued_ = false;
    rebuild();
  });
}

void MenuHeader::rebuild() {
  const auto s = status(model_);
  static_cast<QLabel*>(status_text_)->setText(s.text);
  // The cast relies on the constructor having put a HeaderDot in dot_.
  static_cast<HeaderDot*>(dot_)->set_color(s.dot);
  status_text_->setAccessibleName(s.text);

  // The old card lives on until the event loop deletes it. Hidden, it takes no room in the layout,
  // so the two cards don't show together.
  if (card_) {
    card_->hide();
    card_->deleteLater();
  }
  auto* card = new MenuCard(std::nullopt, 12, this);
  card->setObjectName(QStringLiteral("menuHeader.card"));
  card_ = card;
  auto* box = card->box();
  const auto& connection = model_.connection();
  switch (connection.kind) {
    case Kind::connected: {
      box->setSpacing(4);
      box->addWidget(header_text(card, "menuHeader.idLabel", QStringLiteral("Kova ID"), kd::Font::kovaCaption(),
                                 kd::Color::kovaInk2));
      // A new badge starts unmarked, so a rebuild soon after a copy also ends the mark early.
      if (const auto id = model_.kova_id(); !id.empty())
        box->addWidget(new KovaIDBadge(model_, id, copy_, false, card));
      else if (model_.signalling_off())  // no server to register with: no ID is coming
        box->addWidget(header_text(card, "menuHeader.offline", QStringLiteral("Offline"), kd::Font::kovaSubheadline(),
                                   kd::Color::kovaInk2));
      else
        box->addWidget(header_text(card, "menuHeader.registering", QStringLiteral("Registering\u2026"),
                                   kd::Font::kovaSubheadline(), kd::Color::kovaInk2));
      const auto& st = model_.status();
      // One line serves both waits, and the console is checked first: with both missing it names
      // the screen helper, and the text about requests comes only when the console is present.
      if (!st.console_present() || !st.approval_ui_available())
        box->addLayout(busy_line(card, header_text(card, "menuHeader.readiness",
                                                   !st.console_present()
                                                       ? QStringLiteral("Waiting for the screen helper\u2026")
                                                       : QStringLiteral("Getting ready for requests\u2026"),
                                                   kd::Font::kovaCaption(), kd::Color::kovaInk2)));
      if (st.has_notice())
        box->addWidget(header_text(card, "menuHeader.notice", QString::fromStdString(st.notice().fallback()),
                                   kd::Font::kovaCaption(), kd::Color::kovaInk2));
      break;
    }
    case Kind::connecting:
      box->addLayout(busy_line(card, header_text(card, "menuHeader.starting",
                                                 QStringLiteral("Starting Orvane Kova Host\u2026"),
                                                 kd::Font::kovaSubheadline(), kd::Color::kovaInk2)));
      break;
    case Kind::unavailable: {
      box->setSpacing(2);
      auto* line = new QHBoxLayout;
      line->setSpacing(4);
      line->addWidget(new kd::SymbolView(QStringLiteral("exclamationmark.triangle.fill"), 13, kd::Color::kovaWarning, card));
      QFont bold = kd::Font::kovaSubheadline();
      bold.setWeight(QFont::DemiBold);
      line->addWidget(header_text(card, "menuHeader.notRunning", QStringLiteral("Not running"), bold,
                                  kd::Color::kovaWarning),
                      1);
      box->addLayout(line);
      box->addWidget(header_text(card, "menuHeader.message", QString::fromStdString(connection.text),
                                 kd::Font::kovaCaption(), kd::Color::kovaInk2));
      box->addWidget(header_text(card, "menuHeader.retrying", QStringLiteral("Retrying automatically."),
                                 kd::Font::kovaCaption(), kd::Color::kovaInk2));
      break;
    }
  }
  card_box_->addWidget(card);
  updateGeometry();
}

}  // namespace kova_host_ui
