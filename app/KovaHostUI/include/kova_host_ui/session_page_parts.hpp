// The pieces of a session's page: the header with its call button and more
// menu, the Overview, Access and Chat tabs, and the chat view.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <QtWidgets/QWidget>

#include "kova/local/v1/local.kova.hpp"
#include "kova_design/tokens.hpp"
#include "kova_host_kit/host_session.hpp"
#include "kova_host_kit/permission_kind.hpp"
#include "kova_host_ui/host_session_ui.hpp"
#include "kova_host_ui/viewer_avatar.hpp"

class QVBoxLayout;
class QMessageBox;
class QPlainTextEdit;

namespace kova_design {
class KovaChatSendButton;
class KovaField;
}

namespace kova_host_kit {
class HostModel;
}

namespace kova_host_ui {

class SessionPage;

// Whether the event behind the current click or key press was injected on a
// remote viewer's behalf. The app installs the platform's check; by default
// no input counts as injected.
extern std::function<bool()> current_input_injected;

QString permission_short_label(kova_host_kit::PermissionKind kind);

// The question before a session ends, with its End Session and Cancel
// buttons ("session.endConfirmation.end", ".cancel"). Return, Enter and
// Escape cancel whatever has the focus. Not yet shown.
QMessageBox* end_session_confirmation(const QString& name, bool kept, QWidget* parent);

// Starts, stops or ends a call; a plain label while the viewer's call rings here.
QWidget* make_call_button(kova_host_kit::HostModel& model, const kova_host_kit::HostSession& session, bool prominent,
                          QWidget* parent);

class SessionDetailHeader final : public QWidget {
 public:
  SessionDetailHeader(kova_host_kit::HostModel& model, const kova_host_kit::HostSession& session, SessionPage& page,
                      QWidget* parent = nullptr);
};

class SessionOverview final : public QWidget {
 public:
  SessionOverview(kova_host_kit::HostModel& model, const kova_host_kit::HostSession& session, SessionPage& page,
                  QWidget* parent = nullptr);
};

class SessionChatTab final : public QWidget {
 public:
  // `chat` (may be null) is the chat view to keep, with its draft; without
  // one a new view is made when chat is available.
  SessionChatTab(kova_host_kit::HostModel& model, const kova_host_kit::HostSession& session, class ChatView* chat,
                 QWidget* parent = nullptr);
};

// What the Access tab remembers across rebuilds of its page: the note for
// more access refused to injected input, and the kinds of the last widening
// that the connection did not take (a viewer's connection allows no more
// than its kind of connection permits, and the service drops the rest).
struct AccessNotes {
  bool needs_local = false;
  std::string connection;                        // of the last widening
  std::set<kova_host_kit::PermissionKind> asked;  // the kinds it added
  std::set<kova_host_kit::PermissionKind> not_taken;
  std::uint64_t generation = 0;
  std::function<void()> changed;  // shows a note that came later
};

class SessionAccess final : public QWidget {
 public:
  // How long the service has to report a widening before the kinds it did
  // not take are named.
  static constexpr std::chrono::seconds kTakenWithin{2};

  // `notes` outlive the tab when the page keeps them; a tab made alone
  // keeps its own.
  SessionAccess(kova_host_kit::HostModel& model, std::string name, kova::local::v1::SessionSummary connection,
                bool in_call, QWidget* parent = nullptr, std::shared_ptr<AccessNotes> notes = {});

  // Sends `requested` as the connection's whole new set, keeping the
  // microphone during a call; more access asked for by injected input is
  // refused. False when refused.
  bool apply(std::set<kova_host_kit::PermissionKind> requested);
  bool is_on(kova_host_kit::PermissionKind kind) const;
  bool needs_local() const { return notes_->needs_local; }

 private:
  void rebuild();
  std::set<kova_host_kit::PermissionKind> current() const;

  kova_host_kit::HostModel& model_;
  std::string name_;
  kova::local::v1::SessionSummary connection_;
  bool in_call_;
  std::shared_ptr<AccessNotes> notes_;
  QVBoxLayout* box_ = nullptr;
};

class ChatView final : public QWidget {
  Q_OBJECT

 public:
  ChatView(kova_host_kit::HostModel& model, std::string session_id, bool shows_header, QWidget* parent = nullptr);
  ~ChatView() override;

  bool connected() const;
  bool can_send() const;
  // Sends the draft as typed when it holds more than white space.
  void send();
  QString draft() const;
  void set_draft(const QString& text);
  // The message field grows with its text from one line to five, then scrolls.
  static constexpr int kFieldMaxLines = 5;
  int field_lines() const;
  QPlainTextEdit* field() const { return field_; }
  bool sending() const { return sending_; }

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuild_lines();
  void update_controls();
  void fit_field();

  kova_host_kit::HostModel& model_;
  std::string id_;
  bool shows_header_;
  bool sending_ = false;
  std::size_t line_count_ = 0;
  bool shown_ = false;
  QVBoxLayout* lines_ = nullptr;
  QPlainTextEdit* field_ = nullptr;
  kova_design::KovaField* field_box_ = nullptr;
  kova_design::KovaChatSendButton* send_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kova_host_ui
