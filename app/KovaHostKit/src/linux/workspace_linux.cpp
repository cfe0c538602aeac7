#include <filesystem>
#include <system_error>

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <fmt/format.h>

#include "kova_host_kit/platform/workspace.hpp"

namespace kova_host_kit::platform {
namespace {

std::expected<void, std::string> start_detached(const std::string& program, const std::vector<std::string>& args) {
  QStringList list;
  for (const auto& a : args) list << QString::fromStdString(a);
  if (!QProcess::startDetached(QString::fromStdString(program), list)) {
    return std::unexpected(fmt::format("{} could not be started", program));
  }
  return {};
}

class LinuxWorkspace final : public Workspace {
 public:
  explicit LinuxWorkspace(std::string program_name) : program_name_(std::move(program_name)) {}

  std::expected<void, std::string> open_url(const std::string& url) override {
    return start_detached("xdg-open", {url});
  }

  std::expected<void, std::string> trash(const std::string& path) override {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      return std::unexpected(fmt::format("{} does not exist", path));
    }
    if (!QFile::moveToTrash(QString::fromStdString(path))) {
      return std::unexpected(fmt::format("{} could not be moved to the Trash", path));
    }
    return {};
  }

  std::expected<void, std::string> reveal(const std::string& path) override {
    const auto folder = std::filesystem::path(path).parent_path();
    return start_detached("xdg-open", {folder.empty() ? std::string(".") : folder.string()});
  }

  std::expected<void, std::string> open_application(const std::string& path) override {
    std::error_code ec;
    std::string program = path;
    if (std::filesystem::is_directory(path, ec)) program = (std::filesystem::path(path) / program_name_).string();
    return start_detached(program, {});
  }

 private:
  std::string program_name_;
};

}  // namespace

std::unique_ptr<Workspace> make_linux_workspace(std::string program_name) {
  return std::make_unique<LinuxWorkspace>(std::move(program_name));
}

}  // namespace kova_host_kit::platform
