/*
 * Turns a set of permission kinds into texts, a list of check boxes and a row of preset segments.
 * Every edit takes the same path: a click builds a whole new PermissionSet and hands it to the
 * caller's ApplyPermissions, while `current_` stays as it is until the caller comes back through
 * set_current(). The picker passes each new set on to its summary line and, once that has been
 * opened, to the customizer in its popover. Titles, details and symbols come from one table, so
 * the summary and the check boxes name a kind alike.
 */
#include "kova_host_ui/settings_page_presets.hpp"

#include <QtCore/QLocale>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "kova_design/buttons.hpp"
#include "kova_design/symbols.hpp"
#include "kova_design/text.hpp"
#include "kova_design/tokens.hpp"
#include "kova_host_ui/settings_page_guard.hpp"

namespace kova_host_ui {

using kova_host_kit::PermissionKind;
using kova_host_kit::PermissionPreset;
using namespace kova_design;

namespace {

// The rows of kKindTexts fill these fields by position, and three of them have the same type. Two
// strings swapped in a row, or two fields swapped here, still compile and only show up as wrong
// texts on screen.
struct KindTexts {
  PermissionKind kind;
  const char* detail;
  const char* symbol;
  const char* title;
};

// One row for each kind. The order of the rows matters in one case only: texts_of() falls back to
// the first. The order on screen comes from kova_host_kit's lists instead.
constexpr KindTexts kKindTexts[] = {
    {PermissionKind::view, "See this Mac\u2019s screen", "eye", "See screen"},
    {PermissionKind::control, "Use the keyboard and pointer", "cursorarrow", "Control"},
    {PermissionKind::clipboard, "Copy and paste between devices", "doc.on.clipboard", "Clipboard"},
    {PermissionKind::files, "Send and take files", "folder", "Files"},
    {PermissionKind::audio, "Hear this Mac\u2019s sound", "speaker.wave.2", "Hear sound"},
    {PermissionKind::microphone, "Talk to you in a voice call", "mic", "Talk (microphone)"},
    {PermissionKind::terminal, "Open shells on this Mac", "terminal", "Terminal"},
    {PermissionKind::tunnel, "Reach network services through this Mac", "point.3.connected.trianglepath.dotted",
     "Tunnels"},
    {PermissionKind::power, "Lock, restart or sign out", "power", "Restart and lock"},
    {PermissionKind::privacy, "Blank this screen and block its input", "eye.slash", "Privacy mode"},
    {PermissionKind::record, "Record the session", "record.circle", "Record"},
};

// Linear search by kind. A kind without a row gets the texts of the first one, "See screen", so a
// new PermissionKind needs its own row here or it is shown under that title.
const KindTexts& texts_of(PermissionKind kind) {
  for (const auto& t : kKindTexts) {
    if (t.kind == kind) return t;
  }
  return kKindTexts[0];
}

// A value that is none of the three presets ends in the null QString after the switch, which would
// give a segment without a title.
QString preset_title(PermissionPreset preset) {
  switch (preset) {
    case PermissionPreset::viewOnly: return QObject::tr("View only");
    case PermissionPreset::control: return QObject::tr("Control");
    case PermissionPreset::everything: return QObject::tr("Everything");
  }
  return {};
}

QString group_header(kova_host_kit::PermissionKindGroup group) {
  switch (group) {
    case kova_host_kit::PermissionKindGroup::screen: return QObject::tr("Screen");
    case kova_host_kit::PermissionKindGroup::files: return QObject::tr("Files and tools");
    case kova_host_kit::PermissionKindGroup::system: return QObject::tr("Calls and system");
  }
  return {};
}


}  // namespace

QString permission_detail(PermissionKind kind) { return QObject::tr(texts_of(kind).detail); }
// The symbol names are plain ASCII, so Latin-1 reads them unchanged. The titles and details hold a
// typographic apostrophe and go through tr(), which reads UTF-8.
QString permission_symbol(PermissionKind kind) { return QString::fromLatin1(texts_of(kind).symbol); }

// ---- summary line

PermissionSummaryLine::PermissionSummaryLine(const PermissionSet& kinds, QWidget* parent)
    : QWidget(parent), label_(new KovaText(summary(kinds), Font::kovaSubheadline(), Color::kovaInk2, this)) {
  label_->setWordWrap(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(label_);
}

// The text is built once per call: a later change to the caller's set shows only after another
// set_kinds().
void PermissionSummaryLine::set_kinds(const PermissionSet& kinds) { label_->setText(summary(kinds)); }
QString PermissionSummaryLine::text() const { return label_->text(); }

QString PermissionSummaryLine::title(PermissionKind kind) { return QObject::tr(texts_of(kind).title); }

// Walks the full list of kinds rather than the set, so the titles keep a fixed order however the
// set was filled. With `view` and `control` in it, an English locale gives "See screen and
// Control".
QString PermissionSummaryLine::summary(const PermissionSet& kinds) {
  QStringList titles;
  for (auto kind : kova_host_kit::kAllPermissionKinds) {
    if (kinds.contains(kind)) titles << title(kind);
  }
  if (titles.isEmpty()) return QObject::tr("Nothing: they can\u2019t see or do anything.");
  // `titles` has at most one entry per listed kind, so equal sizes mean that none is missing. The
  // empty case has already returned above.
  if (titles.size() == static_cast<qsizetype>(kova_host_kit::kAllPermissionKinds.size())) {
    return QObject::tr("Everything, including files, the terminal, restarting and recording.");
  }
  // The locale picks the separators and the last joining word, which a fixed ", " could not do for
  // every language.
  return QLocale().createSeparatedList(titles);
}

// ---- customiser

PermissionCustomizer::PermissionCustomizer(const PermissionSet& current, ApplyPermissions apply, QWidget* parent)
    : QWidget(parent), current_(current), apply_(std::move(apply)) {
  setFixedWidth(300);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(16);
  // Two nested loops give a header for each group and a row for each kind in it. A kind that no
  // group lists gets no check box, and toggle() then returns null for it.
  for (auto group : kova_host_kit::kAllPermissionKindGroups) {
    auto* box = new QVBoxLayout;
    box->setSpacing(8);
    box->addWidget(new KovaText(group_header(group).toUpper(), withWeight(Font::kovaCaption(), QFont::DemiBold),
                                Color::kovaInk2, this));
    for (auto kind : kova_host_kit::kinds(group)) {
      auto* row = new QHBoxLayout;
      row->setSpacing(6);
      auto* symbol = new SymbolView(permission_symbol(kind), 16, Color::kovaInk2, this);
      symbol->setFixedWidth(20);
      row->addWidget(symbol);
      row->addWidget(new KovaText(PermissionSummaryLine::title(kind), Font::kovaBody(), Color::kovaInk, this), 1);
      auto* toggle = new QCheckBox(this);
      // The check box has no text of its own, since the title beside it is a separate label.
      // Without this name a screen reader would announce a box with no meaning.
      toggle->setAccessibleName(PermissionSummaryLine::title(kind));
      toggle->setChecked(current_.contains(kind));
      // `clicked` comes from a press, not from setChecked(), so set_current() can move the boxes
      // without calling `apply_` again. With `toggled` each refresh would be sent back to the
      // caller as an edit.
      connect(toggle, &QCheckBox::clicked, this, [this, kind](bool on) {
        // Works on a copy: with {view} current, ticking `control` applies {view, control} and
        // leaves `current_` at {view}. The other kinds are carried along, as the caller gets the
        // full set and not the difference.
        PermissionSet next = current_;
        if (on) {
          next.insert(kind);
        } else {
          next.erase(kind);
        }
        apply_(next);
      });
      row->addWidget(toggle);
      // Borrowed pointers: the boxes are children of this widget and live as long as it does. The
      // list lets set_current() and toggle() find them by kind.
      toggles_.emplace_back(kind, toggle);
      box->addLayout(row);
    }
    layout->addLayout(box);
  }
}

// Shows what is in force. `current_` has to be replaced along with the boxes, because the next
// click starts from it.
void PermissionCustomizer::set_current(const PermissionSet& current) {
  current_ = current;
  for (auto& [kind, toggle] : toggles_) toggle->setChecked(current_.contains(kind));
}

QCheckBox* PermissionCustomizer::toggle(PermissionKind kind) const {
  for (auto& [k, t] : toggles_) {
    if (k == kind) return t;
  }
  return nullptr;
}

// ---- picker

namespace {

// The segmented control's track: a rounded strip, 2 in from its segments.
class PresetStrip final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath track;
    // The half-pixel inset puts the 1-wide outline on pixel centres, which keeps it sharp and
    // inside the widget's edge.
    track.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.fillPath(track, Color::kovaSurface2.resolve(this));
    p.setPen(QPen(Color::kovaStroke.resolve(this), 1));
    p.drawPath(track);
  }
};

// One segment: its title alone, or on the raised surface when it is the
// selected one.
class PresetSegment final : public QAbstractButton {
 public:
  PresetSegment(const QString& title, QWidget* parent) : QAbstractButton(parent) {
    setText(title);
    setCheckable(true);
    setFont(Font::kovaSubheadline());
    setCursor(Qt::PointingHandCursor);
    // Makes Qt repaint when the pointer enters or leaves. paintEvent() asks underMouse(), and the
    // hover tint would otherwise appear or vanish only at the next unrelated repaint.
    setAttribute(Qt::WA_Hover);
  }
  // Measures with the DemiBold weight that only the selected segment is drawn in, so the strip
  // keeps its width when the selection moves. A title 60 wide gives 60 + 28 = 88; a font height of
  // 14 gives 22, which is raised to 24, and one of 20 gives 28.
  QSize sizeHint() const override {
    QFont bold = font();
    bold.setWeight(QFont::DemiBold);
    const QFontMetrics metrics(bold);
    return {metrics.horizontalAdvance(text()) + 2 * 14, std::max(24, metrics.height() + 8)};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // A selected segment shows no hover tint, as this branch comes first; a disabled one shows
    // none either.
    if (isChecked()) {
      QPainterPath pill;
      pill.addRoundedRect(box.translated(0, 0.5), 6, 6);
      p.fillPath(pill, QColor(0, 0, 0, 24));  // its shadow
      QPainterPath face;
      face.addRoundedRect(box, 6, 6);
      p.fillPath(face, Color::kovaSurface.resolve(this));
      p.setPen(QPen(Color::kovaStroke.resolve(this), 1));
      p.drawPath(face);
    } else if (underMouse() && isEnabled()) {
      QPainterPath face;
      face.addRoundedRect(box, 6, 6);
      QColor hover = Color::kovaInk.resolve(this);
      hover.setAlphaF(0.06);
      p.fillPath(face, hover);
    }
    QFont f = font();
    if (isChecked()) f.setWeight(QFont::DemiBold);
    p.setFont(f);
    QColor ink = (isChecked() ? Color::kovaInk : Color::kovaInk2).resolve(this);
    if (!isEnabled()) ink.setAlphaF(0.5);
    p.setPen(ink);
    p.drawText(rect(), Qt::AlignCenter, text());
    if (hasFocus()) drawFocusRing(p, this, box, 6);
  }
};

}  // namespace

PermissionPresetPicker::PermissionPresetPicker(const PermissionSet& current, bool shows_details,
                                               ApplyPermissions apply, QWidget* parent)
    : QWidget(parent), current_(current), apply_(std::move(apply)), segments_(new QButtonGroup(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  auto* top = new QHBoxLayout;
  top->setSpacing(12);
  auto* strip = new PresetStrip(this);
  strip->setAccessibleName(tr("Access"));
  auto* strip_layout = new QHBoxLayout(strip);
  strip_layout->setContentsMargins(2, 2, 2, 2);
  strip_layout->setSpacing(2);
  // Exclusive by hand: no segment is checked while no preset matches.
  segments_->setExclusive(false);
  for (auto preset : kova_host_kit::kAllPermissionPresets) {
    auto* b = new PresetSegment(preset_title(preset), strip);
    // The preset's value serves as the button's id, and segment() finds the button by the same
    // cast. Both have to change together.
    segments_->addButton(b, static_cast<int>(preset));
    strip_layout->addWidget(b);
    // A checkable button flips itself before it emits `clicked`, so the segment already looks
    // selected here. set_current() takes that back, and `apply_` gets the preset's full set, not
    // the preset.
    connect(b, &QAbstractButton::clicked, this, [this, preset] {
      set_current(current_);  // the segment shows `current` until the caller answers
      apply_(kova_host_kit::kinds(preset));
    });
  }
  top->addWidget(strip);
  if (shows_details) {
    auto* customize = new KovaButton(tr("Customize\u2026"), KovaButton::Style::secondary, this);
    customize->setControlSize(ControlSize::small);
    customize_ = customize;
    connect(customize, &QAbstractButton::clicked, this, [this] { set_customizing(true); });
    top->addWidget(customize);
  }
  top->addStretch(1);
  layout->addLayout(top);
  if (shows_details) {
    summary_ = new PermissionSummaryLine(current_, this);
    layout->addWidget(summary_);
  }
  // Presets widen what later viewers get: only a press at this computer counts.
  ignore_injected_input(this);
  // Has to follow the loop above, since it looks up the segment of every preset and uses it
  // without a null check.
  set_current(current_);
}

// The one place where the picker's state changes. Which segment is lit is worked out from the set
// each time, so a set edited by hand that happens to equal a preset lights that preset.
void PermissionPresetPicker::set_current(const PermissionSet& current) {
  current_ = current;
  const auto match = kova_host_kit::matching(current_);
  for (auto preset : kova_host_kit::kAllPermissionPresets) {
    segment(preset)->setChecked(match == preset);
  }
  // Both are optional: the summary exists only with `shows_details`, the customizer only after the
  // first opening.
  if (summary_ != nullptr) summary_->set_kinds(current_);
  if (customizer_ != nullptr) customizer_->set_current(current_);
}

QAbstractButton* PermissionPresetPicker::segment(PermissionPreset preset) const {
  return segments_->button(static_cast<int>(preset));
}

// Asks the popover itself instead of keeping a flag: a Qt::Popup window also closes on a press
// outside it, without set_customizing(false) being called.
bool PermissionPresetPicker::customizing() const { return popover_ != nullptr && popover_->isVisible(); }

// The popover is built at the first opening, then hidden and reused. Opening does nothing in a
// picker made without details, which has no button to place it under; closing is harmless before
// the first opening.
void PermissionPresetPicker::set_customizing(bool on) {
  if (!on) {
    if (popover_ != nullptr) popover_->hide();
    return;
  }
  if (customize_ == nullptr) return;
  if (popover_ == nullptr) {
    popover_ = new QFrame(this, Qt::Popup);
    popover_->setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(popover_);
    layout->setContentsMargins(0, 0, 0, 0);
    // Edits in the popover go through the picker's own `apply_`, so the caller sees one stream of
    // sets whether a preset or a single box was pressed.
    customizer_ = new PermissionCustomizer(current_, [this](const PermissionSet& s) { apply_(s); }, popover_);
    layout->addWidget(customizer_);
    // Comes after the customizer is in place, so the filter finds its check boxes at once. As the
    // popover is a window, a wheel dropped here is not handed on to a parent.
    ignore_injected_input(popover_);
  }
  // A click ticks its box before the caller has answered. This sets the boxes back to `current_`
  // at every opening.
  customizer_->set_current(current_);
  // The width is used two lines below to centre the popover, so the size has to be settled first.
  popover_->adjustSize();
  // The middle of the button's lower edge on the screen. With that at x = 450, a popover 300 wide
  // opens at 450 - 150 = 300.
  const QPoint below = customize_->mapToGlobal(QPoint(customize_->width() / 2, customize_->height()));
  popover_->move(below.x() - popover_->width() / 2, below.y());
  popover_->show();
}

}  // namespace kova_host_ui
