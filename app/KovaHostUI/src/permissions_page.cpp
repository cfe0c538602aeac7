/*
 * Lays out the permissions page as one form: a heading, a live checklist, a short explanation and
 * a collapsed help section. The constructor does all the work; afterwards the checklist follows
 * the model and the page itself keeps no state beyond a pointer to it.
 */
#include "kova_host_ui/permissions_page.hpp"

#include <QtWidgets/QVBoxLayout>

#include "kova_design/fields.hpp"
#include "kova_design/text.hpp"
#include "kova_host_kit/platform/bundle.hpp"
#include "kova_host_ui/onboarding_add_to_list.hpp"
#include "kova_host_ui/onboarding_checklist.hpp"

namespace kova_host_ui {

PermissionsPage::PermissionsPage(kova_host_kit::HostModel& model, QWidget* parent) : QWidget(parent) {
  namespace kd = kova_design;
  setObjectName("page.permissions");
  setWindowTitle(tr("Permissions"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // The form takes all the space of the page, and its rows appear in the order of the addRow()
  // calls below.
  auto* form = new kd::KovaForm(this);
  outer->addWidget(form, 1);

  // 1. What viewers need: the checklist, polled while the page is on screen.
  auto* header = new kd::KovaText(tr("What viewers need"), kd::Font::kovaHeadline(), kd::Color::kovaInk, this);
  header->setObjectName("permissions.header");
  form->addRow(header);
  checklist_ = new PermissionChecklist(model, false, log_pane, this);
  checklist_->setObjectName("permissions.checklist");
  form->addRow(checklist_);
  auto* footer = new kd::KovaText(tr("Screen Recording lets them see this Mac; Accessibility lets them control it."),
                                  kd::Font::kovaCaption(), kd::Color::kovaInk2, this);
  footer->setWordWrap(true);
  form->addRow(footer);

  // 2. Help for when the app is missing from a privacy list, collapsed.
  auto* help = new AddToListHelp(QString::fromStdString(kova_host_kit::platform::make_bundle()->info().path),
                                 reveal_in_file_manager, false, this);  // follows reduce motion
  // The bundle made for the help's path is a temporary, gone once that statement ends; the path
  // was copied into a QString before then.
  help->setObjectName("permissions.addToList");
  form->addRow(help);
}

}  // namespace kova_host_ui

#include "kova_host_ui/moc_permissions_page.cpp"
