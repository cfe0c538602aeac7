/*
 * Shows a centred placeholder: a picture, a title and, if given, a message and an action. The
 * constructor builds everything once, and the type held in the art variant decides between a
 * mascot and an illustration. Both picture sizes derive from the same mascotSize.
 */
#include "kova_design/empty_state_view.hpp"

#include <QtGui/QPainter>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

#include "kova_design/text.hpp"

namespace kova_design {
namespace {

class IllustrationView : public QWidget {
 public:
  IllustrationView(KovaIllustration art, double maxWidth, QWidget* parent) : QWidget(parent), art_(art) {
    // Width is rounded down to stay within the maximum, and the height then follows from the
    // whole-pixel width to keep the picture's proportions.
    const int w = static_cast<int>(std::floor(maxWidth));
    setFixedSize(w, static_cast<int>(std::round(w / illustrationAspect(art))));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    paintIllustration(painter, art_, QRectF(rect()), environment(this).appearance);
  }

 private:
  KovaIllustration art_;
};

}  // namespace

double EmptyStateView::mascotSide(double mascotSize) { return std::min(mascotSize, 200.0); }
// Illustrations may be wider than mascots: a size of 128 gives 281.6, and from about 164 on the
// cap of 360 applies.
double EmptyStateView::illustrationMaxWidth(double mascotSize) { return std::min(mascotSize * 2.2, 360.0); }

EmptyStateView::EmptyStateView(Art art, const QString& title, std::optional<QString> message, QWidget* action,
                               double mascotSize, QWidget* parent)
    : QWidget(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  block_ = new QWidget(this);
  // At least 240 and at most 420 wide, padded 24 on every side.
  block_->setMinimumWidth(240 + 48);
  block_->setMaximumWidth(420 + 48);
  block_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  // Equal stretches above and below keep the block in the middle of whatever height the view gets.
  outer->addStretch(1);
  outer->addWidget(block_, 0, Qt::AlignHCenter);
  outer->addStretch(1);

  auto* stack = new QVBoxLayout(block_);
  stack->setContentsMargins(24, 24, 24, 24);
  stack->setSpacing(16);
  if (const Mascot* pose = std::get_if<Mascot>(&art)) {
    picture_ = new MascotView(*pose, mascotSide(mascotSize), false, block_);
  } else {
    picture_ = new IllustrationView(std::get<KovaIllustration>(art), illustrationMaxWidth(mascotSize), block_);
  }
  stack->addWidget(picture_, 0, Qt::AlignHCenter);
  stack->addSpacing(4);  // padding below the picture, on top of the gap

  auto* texts = new QVBoxLayout;
  texts->setSpacing(8);
  title_ = new KovaText(title, Font::kovaTitle2Semibold(), Color::kovaInk, block_);
  title_->setAlignment(Qt::AlignHCenter);
  title_->setWordWrap(true);
  title_->setAccessibleDescription(QStringLiteral("heading"));
  texts->addWidget(title_);
  if (message) {
    message_ = new KovaText(*message, Font::kovaBody(), Color::kovaInk2, block_);
    message_->setAlignment(Qt::AlignHCenter);
    message_->setWordWrap(true);
    texts->addWidget(message_);
  }
  stack->addLayout(texts);
  // The action is optional. Given one, the block becomes its parent and deletes it.
  if (action != nullptr) {
    stack->addSpacing(4);
    action->setParent(block_);
    stack->addWidget(action, 0, Qt::AlignHCenter);
  }
}

}  // namespace kova_design
