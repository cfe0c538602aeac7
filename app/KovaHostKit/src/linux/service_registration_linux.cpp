/*
 * Registers a program's background jobs with the Linux desktop: the daemon as a systemd user unit,
 * the login item as an XDG autostart entry. Registering quotes the program paths for the file
 * format at hand and writes the file through a temporary one; a unit is then reloaded and enabled
 * through systemctl. Unregistering runs the other way round: disable, delete, reload. The files
 * themselves are the record of what is registered, so status starts from their existence and no
 * state is kept in memory beyond the setup. The folders and program paths come from the
 * environment and from the running executable.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kova_host_kit/platform/service_registration.hpp"
#include "kova_host_kit/platform/tool_runner.hpp"

namespace kova_host_kit::platform {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int e) { return std::strerror(e); }

// Replaces `path` with `contents`: a temporary file beside it, synced,
// renamed over it, then the folder synced.
std::expected<void, std::string> replace_file_contents(const fs::path& path, const std::string& contents) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", path.parent_path().string(), ec.message()));
  // Being in the same folder keeps both names on one file system, which rename needs to swap the
  // file in a single step.
  const fs::path tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", tmp.string(), errno_text(errno)));
  // write may accept less than it was offered: if 200 of 300 bytes go out, done is 200 and the
  // next round offers the last 100.
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close and unlink may set errno themselves, so the cause is saved first.
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(fmt::format("{}: {}", tmp.string(), errno_text(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("{}: {}", tmp.string(), errno_text(e)));
  }
  // The contents were synced before the name changes hands; the other order could leave the final
  // name on an empty or partial file after a crash.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("{}: {}", path.string(), errno_text(e)));
  }
  // Syncing the folder makes the rename itself last through a crash. The new contents are already
  // in place by now, so a failure here is not reported.
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// A newline in a path would end its line in the unit or desktop file and start another key. Bytes
// are compared as unsigned, so UTF-8 bytes from 0x80 up pass instead of counting as negative.
bool has_control_character(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

// A program path as one quoted word of a unit's ExecStart: backslash and
// quote escaped, "%" and "$" doubled so systemd expands neither specifiers
// nor variables in it.
std::expected<std::string, std::string> unit_exec_word(std::string_view program) {
  if (has_control_character(program)) return std::unexpected(std::string("the program path holds a control character"));
  std::string out = "\"";
  for (char c : program) {
    // For example /opt/a"b%c becomes "/opt/a\"b%%c", with the outer quotes part of the result.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out + "\"";
}

// A program path as the quoted first word of a desktop entry's Exec key:
// inside the quotes '"', '`', '$' and '\' are escaped with a backslash, then
// the value's own escaping doubles every backslash, and "%" becomes "%%".
std::expected<std::string, std::string> desktop_exec_word(std::string_view program) {
  if (has_control_character(program)) return std::unexpected(std::string("the program path holds a control character"));
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The second pass works on the finished quoted word, so it also doubles the backslashes added by
  // the first: $ becomes \$ and then \\$, and a single backslash ends up as four.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

namespace {

class LinuxServiceRegistration final : public ServiceRegistration {
 public:
  LinuxServiceRegistration(LinuxServiceSetup setup, ToolRunner& tools) : setup_(std::move(setup)), tools_(tools) {}

  // A login item counts as enabled as soon as its file exists. For the daemon a missing unit file
  // is told apart by the program: present means it could be registered, absent means not_found. A
  // path that cannot be examined counts as absent.
  ServiceStatus status(const ServiceJob& job) override {
    std::error_code ec;
    if (job.is_login_item()) {
      return fs::exists(autostart_file(), ec) ? ServiceStatus::enabled : ServiceStatus::not_registered;
    }
    if (!fs::exists(unit_file(job), ec)) {
      return fs::exists(setup_.daemon_program, ec) ? ServiceStatus::not_registered : ServiceStatus::not_found;
    }
    // With --quiet the answer is the exit status alone. If systemctl cannot be run at all, the job
    // is reported as not registered.
    auto enabled = systemctl({"is-enabled", "--quiet", unit_name(job)});
    return enabled && *enabled == 0 ? ServiceStatus::enabled : ServiceStatus::not_registered;
  }

  std::expected<void, std::string> register_job(const ServiceJob& job) override {
    if (job.is_login_item()) {
      auto exec = desktop_exec_word(setup_.app_program);
      if (!exec) return std::unexpected(exec.error());
      // The argument stands outside the quoted program word, so the desktop reads it as a separate
      // argument.
      return replace_file_contents(autostart_file(), fmt::format("[Desktop Entry]\n"
                                                                 "Type=Application\n"
                                                                 "Name={}\n"
                                                                 "Exec={} {}\n"
                                                                 "NoDisplay=true\n"
                                                                 "X-GNOME-Autostart-enabled=true\n",
                                                                 setup_.app_name, *exec, kLoginItemArgument));
    }
    std::error_code ec;
    // Checked before anything is written, so a missing program leaves no unit file behind.
    if (!fs::exists(setup_.daemon_program, ec)) {
      return std::unexpected(fmt::format("the service program {} is missing", setup_.daemon_program));
    }
    auto exec = unit_exec_word(setup_.daemon_program);
    if (!exec) return std::unexpected(exec.error());
    std::string command = *exec;
    // Each argument is quoted as a word of its own, so "/a b" reaches the daemon as one argument.
    // One that holds a control character stops the registration before the file is touched.
    for (const auto& arg : setup_.daemon_arguments) {
      auto word = unit_exec_word(arg);
      if (!word) return std::unexpected(word.error());
      command += " " + *word;
    }
    auto written = replace_file_contents(unit_file(job), fmt::format("[Unit]\n"
                                                                     "Description={} service\n"
                                                                     "\n"
                                                                     "[Service]\n"
                                                                     "ExecStart={}\n"
                                                                     "Restart=always\n"
                                                                     "\n"
                                                                     "[Install]\n"
                                                                     "WantedBy=default.target\n",
                                                                     setup_.app_name, command));
    // systemd has to reload before it sees a new or changed unit file, hence the reload between
    // writing and enabling. Its result is dropped; the outcome of enable decides.
    if (!written) return written;
    (void)systemctl({"daemon-reload"});
    return checked("enable", systemctl({"enable", "--now", unit_name(job)}));
  }

  std::expected<void, std::string> unregister_job(const ServiceJob& job) override {
    const fs::path file = job.is_login_item() ? autostart_file() : unit_file(job);
    // Disabling and stopping come first, while systemctl can still find the unit's file. The
    // result is ignored so that a unit which was not enabled can still be removed.
    if (!job.is_login_item()) (void)systemctl({"disable", "--now", unit_name(job)});
    std::error_code ec;
    // Removing a file that does not exist is no error, so unregistering twice succeeds.
    fs::remove(file, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", file.string(), ec.message()));
    if (!job.is_login_item()) (void)systemctl({"daemon-reload"});
    return {};
  }

  void open_login_items_settings() override {
    // Units and autostart entries need no approval: nothing asks for this.
  }

  // Gives the systemctl arguments for a verb without running them. The label is used as it stands:
  // unlike in label_of, a ".plist" ending is not removed.
  LaunchCommand launch_command(LaunchVerb verb, std::string_view label) const override {
    const std::string unit = std::string(label) + ".service";
    switch (verb) {
      case LaunchVerb::print: return {{"--user", "is-active", "--quiet", unit}};
      case LaunchVerb::bootout: return {{"--user", "stop", unit}};
      case LaunchVerb::kickstart: return {{"--user", "restart", unit}};
    }
    return {};
  }

 private:
  // Jobs are named by a property list file; its six-character ending is dropped, so "a.b.plist"
  // gives the label "a.b" and the unit "a.b.service".
  static std::string label_of(const ServiceJob& job) {
    std::string_view name = job.agent;
    if (name.ends_with(".plist")) name.remove_suffix(6);
    return std::string(name);
  }
  static std::string unit_name(const ServiceJob& job) { return label_of(job) + ".service"; }
  // This is the folder where systemd's user manager looks for a user's own units.
  fs::path unit_file(const ServiceJob& job) const {
    return fs::path(setup_.config_folder) / "systemd" / "user" / unit_name(job);
  }
  fs::path autostart_file() const { return fs::path(setup_.config_folder) / "autostart" / "io.orvane.kovahost.desktop"; }

  // The arguments are taken by value so that --user can go in front. It addresses the user's own
  // service manager, which needs no root rights.
  std::expected<int, std::string> systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), "--user");
    return tools_.run(setup_.systemctl_path, args);
  }
  // Folds two kinds of failure into one error text: systemctl could not be run, or it ran and
  // exited with a status other than 0.
  static std::expected<void, std::string> checked(std::string_view what, const std::expected<int, std::string>& r) {
    if (!r) return std::unexpected(fmt::format("systemctl {}: {}", what, r.error()));
    if (*r != 0) return std::unexpected(fmt::format("systemctl {} exited with status {}", what, *r));
    return {};
  }

  LinuxServiceSetup setup_;
  // Held by reference: the runner must outlive this object.
  ToolRunner& tools_;
};

}  // namespace

std::string_view status_name(ServiceStatus status) {
  switch (status) {
    case ServiceStatus::not_registered: return "not registered";
    case ServiceStatus::enabled: return "enabled";
    case ServiceStatus::requires_approval: return "requires approval";
    case ServiceStatus::not_found: return "not found";
  }
  return "?";
}

// A relative or empty XDG_CONFIG_HOME is passed over, as if unset. With HOME=/home/u the result is
// then /home/u/.config; without an absolute HOME either there is none.
std::optional<std::string> linux_config_folder(const char* xdg_config_home, const char* home) {
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/') return std::string(xdg_config_home);
  if (home != nullptr && home[0] == '/') return (fs::path(home) / ".config").string();
  return std::nullopt;
}

std::optional<LinuxServiceSetup> this_process_service_setup(std::string app_name) {
  auto config = linux_config_folder(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  if (!config) return std::nullopt;
  std::error_code ec;
  // The link leads to the running executable, and the daemon is taken to lie beside it: /opt/x/app
  // gives /opt/x/kova-hostd.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return LinuxServiceSetup{.config_folder = *config,
                           .daemon_program = (self.parent_path() / "kova-hostd").string(),
                           .app_program = self.string(),
                           .app_name = std::move(app_name),
                           .systemctl_path = linux_tool_paths().launch};
}

std::string ServiceJob::description() const { return is_login_item() ? std::string("login item") : agent; }

// This is launchd's way of naming a service, such as gui/1000/a.b for uid 1000; the systemctl
// commands above use unit names instead.
std::string service_target(std::uint32_t uid, std::string_view label) { return fmt::format("gui/{}/{}", uid, label); }

std::unique_ptr<ServiceRegistration> make_linux_service_registration(LinuxServiceSetup setup, ToolRunner& tools) {
  return std::make_unique<LinuxServiceRegistration>(std::move(setup), tools);
}

}  // namespace kova_host_kit::platform
