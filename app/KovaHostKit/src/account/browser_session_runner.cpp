/*
 * Waits for a browser sign-in to hand its callback URL back through a local socket. run() listens
 * on the inbox, opens the page and suspends; the desktop entry built here has the system start the
 * program with --auth-callback, and send_auth_callback() passes a URL to the inbox as one line.
 * The first line with the awaited scheme, a page that can't be opened or a cancellation ends the
 * wait through finish(). The listener must be up before the page opens, or an early callback would
 * find no one there.
 */
#include "kova_host_kit/account/browser_session_runner.hpp"

#include <unistd.h>

#include <coroutine>
#include <cstdlib>
#include <optional>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSaveFile>
#include <QtCore/QProcess>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

namespace kova_host_kit::account {

using account::WebSignInFailure;
using Outcome = std::expected<std::string, WebSignInFailure>;

struct BrowserSessionRunner::Impl {
  std::string inbox_name;
  OpenUrl open;
  std::unique_ptr<QLocalServer> server;
  std::string scheme;
  std::coroutine_handle<> waiter;
  std::optional<Outcome> outcome;

  // Ends the waiting run with `result` (once).
  void finish(Outcome result) {
    // The first result stands until run() resets it, so a late callback can't replace a
    // cancellation.
    if (outcome) return;
    outcome = std::move(result);
    if (server) {
      server->close();
      // A callback gets here from a socket's signal handler, so the server is deleted from the
      // event loop later, not under the running call.
      server.release()->deleteLater();
    }
    // Comes last, with the handle already cleared: the resumed run may go straight on into its
    // caller, which can start another run.
    if (auto h = std::exchange(waiter, nullptr)) h.resume();
  }

  void take(const QByteArray& line) {
    const std::string url = line.trimmed().toStdString();
    const auto colon = url.find(':');
    if (colon == std::string::npos) return;
    std::string got = url.substr(0, colon);
    for (auto& c : got) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (got != scheme) return;  // not ours: keep waiting
    finish(url);
  }

  void accept(QLocalSocket* socket) {
    // The server owns its pending sockets and would delete them with itself; without a parent this
    // one lasts until it disconnects.
    socket->setParent(nullptr);
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // A line can arrive in pieces, so they are gathered here across readyRead signals.
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket, buffer] {
      buffer->append(socket->readAll());
      const auto newline = buffer->indexOf('\n');
      if (newline >= 0) {
        take(buffer->left(newline));
        socket->disconnectFromServer();
      } else if (std::size_t(buffer->size()) > kMaxCallback) {
        // Too much data without a newline drops this connection, but the run keeps waiting for
        // another.
        socket->abort();
      }
    });
  }

  struct Awaiter {
    Impl* impl;
    // finish() may already have run, as when the page couldn't be opened; suspending then would
    // wait for a resume that never comes.
    bool await_ready() const noexcept { return impl->outcome.has_value(); }
    void await_suspend(std::coroutine_handle<> h) { impl->waiter = h; }
    void await_resume() const noexcept {}
  };
};

BrowserSessionRunner::BrowserSessionRunner(std::string inbox_name, OpenUrl open) : impl_(std::make_shared<Impl>()) {
  impl_->inbox_name = std::move(inbox_name);
  impl_->open = std::move(open);
}

// A waiting run resumes with Cancelled; it holds its own share of the state, which therefore
// outlives this object.
BrowserSessionRunner::~BrowserSessionRunner() { impl_->finish(std::unexpected(WebSignInFailure::Cancelled)); }

QCoro::Task<Outcome> BrowserSessionRunner::run(std::string url, std::string scheme) {
  // A newer sign-in replaces one still waiting.
  impl_->finish(std::unexpected(WebSignInFailure::Cancelled));
  auto impl = impl_;
  // Reset only after finish() above, because the replaced run reads its outcome while it is being
  // resumed.
  impl->outcome.reset();
  impl->scheme = std::move(scheme);
  for (auto& c : impl->scheme) c = char(std::tolower(static_cast<unsigned char>(c)));

  impl->server = std::make_unique<QLocalServer>();
  impl->server->setSocketOptions(QLocalServer::UserAccessOption);
  const QString name = QString::fromStdString(impl->inbox_name);
  QLocalServer::removeServer(name);  // a socket file left by an earlier run
  if (!impl->server->listen(name)) {
    impl->server.reset();
    co_return std::unexpected(WebSignInFailure::Failed);
  }
  // One signal can stand for several connections, so the whole queue is drained.
  QObject::connect(impl->server.get(), &QLocalServer::newConnection, impl->server.get(), [raw = impl.get()] {
    while (raw->server && raw->server->hasPendingConnections()) raw->accept(raw->server->nextPendingConnection());
  });
  if (!impl->open(url)) {
    impl->finish(std::unexpected(WebSignInFailure::Failed));
  }
  co_await Impl::Awaiter{impl.get()};
  Outcome result = std::move(*impl->outcome);
  co_return result;
}

std::string BrowserSessionRunner::default_inbox_name() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    return std::string(runtime) + "/io.orvane.kovahost.auth";
  }
  // The temporary folder may be shared between users, so the user id keeps their inboxes apart:
  // user 1000 gets a name ending in "-1000".
  return QDir::tempPath().toStdString() + "/io.orvane.kovahost.auth-" + std::to_string(::getuid());
}

bool BrowserSessionRunner::open_with_xdg(const std::string& url) {
  // True means that xdg-open started, not that a page was shown.
  return QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(url)});
}

bool send_auth_callback(const std::string& inbox_name, const std::string& url, int timeout_ms) {
  // The receiver stops at the first newline, so one inside the URL would cut it short. A URL of
  // exactly kMaxCallback bytes still passes on both sides.
  if (url.find('\n') != std::string::npos || url.size() > BrowserSessionRunner::kMaxCallback) return false;
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(inbox_name));
  // The timeout counts separately for connecting and for writing, so the call can block for up to
  // about twice timeout_ms.
  if (!socket.waitForConnected(timeout_ms)) return false;
  socket.write(QByteArray::fromStdString(url + "\n"));
  const bool sent = socket.waitForBytesWritten(timeout_ms);
  socket.disconnectFromServer();
  return sent;
}

std::string scheme_handler_desktop_entry(std::string_view exec_path) {
  // Exec quoting of the desktop entry format: the path in double quotes, with
  // the four characters that stay special there escaped.
  std::string quoted = "\"";
  for (char c : exec_path) {
    // The entry's own string rules turn two backslashes into one before Exec quoting is read, so
    // "$" is written with two in front to arrive as an escaped "$".
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
    quoted += c;
  }
  quoted += "\"";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kova Host\n"
         "NoDisplay=true\n"
         "Exec=" + quoted + " --auth-callback %u\n"
         "MimeType=x-scheme-handler/" + std::string(account::kCallbackScheme) + ";\n";
}

bool install_scheme_handler(std::string_view exec_path, const std::string& applications,
                            const std::function<bool(const std::vector<std::string>&)>& run_xdg_mime) {
  const std::string entry = scheme_handler_desktop_entry(exec_path);
  const QDir folder(QString::fromStdString(applications));
  if (!folder.mkpath(QStringLiteral("."))) return false;
  const QString path = folder.filePath(QString::fromUtf8(kSchemeHandlerEntry.data(), kSchemeHandlerEntry.size()));
  QFile current(path);
  // An entry that already matches isn't rewritten; a missing, unreadable or different one is.
  if (!current.open(QIODevice::ReadOnly) || current.readAll().toStdString() != entry) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(QByteArray::fromStdString(entry));
    // The old entry stays in place until commit(), which also fails if the write before it did.
    if (!file.commit()) return false;
  }
  // Runs even when the entry was unchanged, so the default is set again if another program took it
  // over.
  return run_xdg_mime({"default", std::string(kSchemeHandlerEntry),
                       "x-scheme-handler/" + std::string(account::kCallbackScheme)});
}

std::string user_applications_folder() {
  // A relative path counts as unset and leads to the folder under the home directory.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    return std::string(data) + "/applications";
  }
  return QDir::homePath().toStdString() + "/.local/share/applications";
}

bool run_xdg_mime(const std::vector<std::string>& arguments) {
  QStringList list;
  for (const auto& a : arguments) list << QString::fromStdString(a);
  // Blocks until the tool ends; a failed start, a crash and a non-zero exit all give false.
  return QProcess::execute(QStringLiteral("xdg-mime"), list) == 0;
}

}  // namespace kova_host_kit::account
