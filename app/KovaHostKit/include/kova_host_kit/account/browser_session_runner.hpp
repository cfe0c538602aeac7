// The web session on Linux: the start page opens in the person's browser
// (xdg-open), and the browser hands the "orvane-auth" callback to a second
// start of the app through the scheme handler's desktop entry; that start
// passes the URL over a per-user local socket to the instance that waits
// for it and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kova_host_kit/account/web_sign_in.hpp"

namespace kova_host_kit::account {

class BrowserSessionRunner final : public account::WebSessionRunner {
 public:
  // Opens the URL in the browser; false when that cannot start.
  using OpenUrl = std::function<bool(const std::string& url)>;

  explicit BrowserSessionRunner(std::string inbox_name = default_inbox_name(), OpenUrl open = open_with_xdg);
  ~BrowserSessionRunner() override;

  // Waits for the first callback of `scheme`. A run started while another
  // waits ends the older one as cancelled; so does the runner's end.
  QCoro::Task<std::expected<std::string, account::WebSignInFailure>> run(std::string url,
                                                                         std::string scheme) override;

  // "$XDG_RUNTIME_DIR/io.orvane.kovahost.auth", or a per-user name in the
  // temporary folder.
  static std::string default_inbox_name();
  static bool open_with_xdg(const std::string& url);

  // The longest callback line taken.
  static constexpr std::size_t kMaxCallback = 16 * 1024;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// In the start made by the scheme handler: hands `url` to the waiting
// instance; false when none listens.
bool send_auth_callback(const std::string& inbox_name, const std::string& url, int timeout_ms = 2000);

// The desktop entry that makes the app the handler of the callback scheme;
// `exec_path` is the app's program, started with "--auth-callback" and the URL.
std::string scheme_handler_desktop_entry(std::string_view exec_path);

// The entry's file name in the applications folder.
inline constexpr std::string_view kSchemeHandlerEntry = "io.orvane.kovahost-auth.desktop";

// Writes the entry into `applications` (replaced atomically when it
// differs) and makes it the scheme's default handler with `xdg-mime`
// (`run_xdg_mime` takes its arguments). False when either step fails.
bool install_scheme_handler(std::string_view exec_path, const std::string& applications,
                            const std::function<bool(const std::vector<std::string>&)>& run_xdg_mime);
// "$XDG_DATA_HOME/applications", or ~/.local/share/applications.
std::string user_applications_folder();
bool run_xdg_mime(const std::vector<std::string>& arguments);

}  // namespace kova_host_kit::account
