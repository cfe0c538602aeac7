#include "kova_host_ui/approval_panel.hpp"

#include <cstdio>
#include <cstdlib>

#include <QtGui/QCloseEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QVBoxLayout>

#include "kova_host_kit/host_model.hpp"
#include "kova_host_ui/approval_view.hpp"

namespace kova_host_ui {

ApprovalPanel::ApprovalPanel(kova_host_kit::HostModel& model)
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  // No close, minimise or resize control: the panel goes away only when the
  // prompt is answered, expires or is withdrawn.
  setObjectName(QStringLiteral("approvalPanel"));
  setWindowTitle(QStringLiteral("Connection request"));
  resize(kWidth, kHeight);
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSizeConstraint(QLayout::SetFixedSize);
  box->addWidget(new ApprovalView(model, this));
  qApp->installEventFilter(this);
}

ApprovalPanel::~ApprovalPanel() = default;

void ApprovalPanel::closeEvent(QCloseEvent* event) { event->ignore(); }

void ApprovalPanel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized)) {
    QMetaObject::invokeMethod(
        this,
        [this] {
          setWindowState(windowState() & ~Qt::WindowMinimized);
          raise();
        },
        Qt::QueuedConnection);
  }
}

bool ApprovalPanel::eventFilter(QObject* watched, QEvent* event) {
  if (!watched->isWidgetType() || !InjectedInput::is_injected(*event)) return false;
  auto* widget = static_cast<QWidget*>(watched);
  // Tagged input meant for this panel is dropped; other windows decide for themselves.
  return widget == this || isAncestorOf(widget);
}

ApprovalPresenter::ApprovalPresenter(kova_host_kit::HostModel& model, QObject* parent)
    : QObject(parent), model_(model), trace_(std::getenv("KOVA_HOST_TRACE") != nullptr) {
  write_trace = [](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
  connect(&model_, &kova_host_kit::HostModel::changed, this, [this](kova_host_kit::HostModel::Property p) {
    // Synced from the event loop, once the model has finished its change
    // (the arrival instant is stored after the prompt).
    if (p != kova_host_kit::HostModel::Property::prompt) return;
    // An answered prompt leaves at once, so the next request shows afresh.
    if (!model_.prompt() && panel_) panel_->hide();
    if (sync_queued_) return;
    sync_queued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          sync_queued_ = false;
          sync();
        },
        Qt::QueuedConnection);
  });
}

ApprovalPresenter::~ApprovalPresenter() { delete panel_; }

void ApprovalPresenter::sync() {
  if (!model_.prompt()) {
    if (panel_) panel_->hide();  // kept for the next prompt
    return;
  }
  if (!panel_) panel_ = new ApprovalPanel(model_);
  if (panel_->isVisible()) return;  // the view follows the model on its own

  panel_->adjustSize();
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = panel_->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    panel_->move(frame.topLeft());
  }
  panel_->show();
  panel_->raise();
  panel_->activateWindow();
  if (trace_ && model_.last_prompt_arrival()) {
    const auto waited = model_.clock().now() - *model_.last_prompt_arrival();
    char line[96];
    const int n = std::snprintf(line, sizeof line, "prompt visible %.6f seconds after the approval event arrived\n",
                                std::chrono::duration<double>(waited).count());
    if (n > 0) write_trace(std::string(line, static_cast<std::size_t>(n)));
  }
}

}  // namespace kova_host_ui
