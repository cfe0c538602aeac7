#include "kova_host_ui/uninstall_sheet.hpp"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "kova_design/buttons.hpp"
#include "kova_design/text.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_ui/key_rules.hpp"
#include "kova_host_ui/settings_page_guard.hpp"

namespace kova_host_ui {

using namespace kova_design;

UninstallSheet::UninstallSheet(kova_host_kit::HostModel& model, Uninstall uninstall, QWidget* parent)
    : QDialog(parent), model_(model), on_uninstall_(std::move(uninstall)) {
  setWindowModality(Qt::WindowModal);
  setFixedWidth(420);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(24, 24, 24, 24);
  v->setSpacing(16);
  v->addWidget(new KovaText(tr("Uninstall Orvane Kova Host?"), Font::kovaTitle2Semibold(), Color::kovaInk, this));
  explanation_ = new KovaText({}, Font::kovaBody(), Color::kovaInk2, this);
  explanation_->setWordWrap(true);
  v->addWidget(explanation_);
  keep_ = new QCheckBox(tr("Keep this Mac\u2019s Kova ID for a reinstall"), this);
  keep_->setChecked(true);
  v->addWidget(keep_);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  // The design's buttons, as on every other sheet; neither is a push
  // button, so Return presses no default button here.
  auto* cancel = new KovaButton(tr("Cancel"), KovaButton::Style::secondary, this);
  cancel->setRole(ButtonRole::cancel);
  auto* confirm = new KovaButton(tr("Uninstall"), KovaButton::Style::primary, this);
  confirm->setRole(ButtonRole::destructive);
  cancel_ = cancel;
  uninstall_ = confirm;
  row->addWidget(cancel);
  row->addWidget(confirm);
  v->addLayout(row);
  connect(cancel, &QAbstractButton::clicked, this, &QDialog::reject);
  connect(confirm, &QAbstractButton::clicked, this, [this] { on_uninstall_(keep_->isChecked()); });
  // A viewer's injected click never reaches the button, and no key
  // (Space on the focused button included) presses it.
  ignore_injected_input(confirm);
  pressed_by_pointer_only(confirm);
  // It opens on Cancel, whose ring shows, not on the checkbox: Space there
  // would change unseen what the uninstall keeps.
  focus_on_show(this, cancel);
  connect(&model_, &kova_host_kit::HostModel::changed, this, [this](kova_host_kit::HostModel::Property p) {
    if (p == kova_host_kit::HostModel::Property::sessions) update_explanation();
  });
  update_explanation();
}

QString UninstallSheet::explanation() const { return explanation_->text(); }

void UninstallSheet::update_explanation() {
  explanation_->setText(model_.sessions().empty()
                            ? tr("Nobody can connect to this Mac afterwards.")
                            : tr("Everyone connected is disconnected, and nobody can connect afterwards."));
}

}  // namespace kova_host_ui
