// The move-to-Applications question and its failure notice as the
// platform's standard modal alerts.
#pragma once

#include "kova_host_kit/app_mover.hpp"

namespace kova_host_ui {

class MoverAlerts final : public kova_host_kit::MoverPrompts {
 public:
  // A modal question with `first` as the default button; true only for `first`.
  bool ask(const kova_host_kit::AlertText& text, std::string_view first, std::string_view second) override;
  // A modal warning with one standard OK button.
  void tell(const kova_host_kit::AlertText& text) override;
};

}  // namespace kova_host_ui
