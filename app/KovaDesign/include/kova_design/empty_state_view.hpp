// EmptyStateView: what a list or page shows when it has nothing yet, or when
// something is out of reach: a mascot pose or an illustration, a title, an
// optional message and an optional action, centred in the space given.
#pragma once

#include <QtWidgets/QWidget>

#include <optional>
#include <variant>

#include "kova_design/mascot.hpp"

namespace kova_design {

class KovaText;

class EmptyStateView : public QWidget {
  Q_OBJECT
 public:
  using Art = std::variant<Mascot, KovaIllustration>;

  // `mascotSize` is 128 scaled as the title-2 text style scales; `action`
  // (may be null) becomes a child of the view.
  EmptyStateView(Art art, const QString& title, std::optional<QString> message = std::nullopt,
                 QWidget* action = nullptr, double mascotSize = 128, QWidget* parent = nullptr);

  // The mascot's side and the illustration's widest, for a mascot size.
  static double mascotSide(double mascotSize);
  static double illustrationMaxWidth(double mascotSize);

  QWidget* block() const { return block_; }
  QWidget* picture() const { return picture_; }
  KovaText* titleText() const { return title_; }
  KovaText* messageText() const { return message_; }

 private:
  QWidget* block_;
  QWidget* picture_;
  KovaText* title_;
  KovaText* message_ = nullptr;
};

}  // namespace kova_design
