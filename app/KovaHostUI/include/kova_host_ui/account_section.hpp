// The account part of the settings page: sign this computer in with the web
// sign-in, the month's relay usage (refreshed every 60 s while on screen),
// sign out. Everything shown is read from the account object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <QtWidgets/QWidget>

#include "kova_host_kit/account/usage_summary.hpp"

class QAbstractButton;
class QProgressBar;

namespace kova_host_kit::account {
class HostAccount;
}
namespace kova_host_kit::platform {
class ContinuousClock;
}
namespace kova_design {
class KovaText;
}

namespace kova_host_ui {

// "This month" with its bar, "Relay speed", and the reset date.
class UsageRows : public QWidget {
  Q_OBJECT
 public:
  explicit UsageRows(QWidget* parent = nullptr);
  void set_summary(const kova_host_kit::account::UsageSummary& summary);
  QString month() const;
  QString speed() const;
  // The bar while the summary has a fraction; warning-tinted at 1.0.
  QProgressBar* bar() const { return bar_; }
  bool bar_warns() const { return warns_; }
  // The reset caption while there is a date.
  kova_design::KovaText* resets() const { return resets_; }

 private:
  kova_design::KovaText* month_;
  QProgressBar* bar_;
  kova_design::KovaText* speed_;
  kova_design::KovaText* resets_;
  bool warns_ = false;
};

class AccountSection : public QWidget {
  Q_OBJECT
 public:
  // The web sign-in flow run by the sign-in button (the app passes the
  // account service's address and its web session runner).
  using SignIn = std::function<void()>;
  // The account and the clock must outlive the section.
  AccountSection(std::shared_ptr<kova_host_kit::account::HostAccount> account, SignIn sign_in,
                 kova_host_kit::platform::ContinuousClock& clock, QWidget* parent = nullptr);
  ~AccountSection() override;

  static constexpr std::chrono::seconds kRefreshInterval{60};

  const kova_host_kit::account::HostAccount& account() const { return *account_; }
  QAbstractButton* sign_in_button() const { return sign_in_; }
  QAbstractButton* sign_out_button() const { return sign_out_; }
  kova_design::KovaText* start_caption() const { return start_caption_; }
  kova_design::KovaText* error_line() const { return error_; }
  UsageRows* usage_rows() const { return usage_; }
  QWidget* signed_out_block() const { return signed_out_; }
  QWidget* signed_in_block() const { return signed_in_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void refresh();
  void refresh_usage_now();
  void stop_refreshing();

  std::shared_ptr<kova_host_kit::account::HostAccount> account_;
  SignIn sign_in_action_;
  kova_host_kit::platform::ContinuousClock& clock_;
  std::uint64_t refresh_timer_ = 0;
  bool refreshing_ = false;
  QWidget* signed_out_;
  QWidget* signed_in_;
  QAbstractButton* sign_in_;
  kova_design::KovaText* start_caption_;
  UsageRows* usage_;
  QAbstractButton* sign_out_;
  kova_design::KovaText* error_;
};

}  // namespace kova_host_ui
