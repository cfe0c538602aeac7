/*
 * Describes the host's launchd jobs and writes them out as property lists. host_jobs() builds the
 * daemon, the broker and two agent jobs, each from the defaults of job_for() with its arguments
 * then extended or replaced. write_jobs() passes each job through render_plist() and stores the
 * text in a file named after the job's label. Nothing here loads a job into launchd.
 */
#include "kova_host/launchd.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace kova_host::launchd {

namespace {

// Shared by both agent jobs, so that their --ipc arguments cannot drift apart.
constexpr std::string_view kIpcSocket = "/var/run/kova-host/ipc.sock";

// Each input character is looked at once, so the ampersands added here are not escaped again: "a<b
// & c" becomes "a&lt;b &amp; c".
std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // An XML parser turns a raw carriage return into a newline; the character reference keeps
      // it.
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string error_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Creates `dir` and its missing parents (0777 before the umask).
std::expected<void, int> create_dirs(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (part.empty() || part == "/") continue;
    // An existing name is accepted even if it is not a folder; the stat() below settles that for
    // the last one.
    if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(errno);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  return {};
}

}  // namespace

LaunchdJob job_for(const JobPaths& paths, std::string label, std::string_view executable,
                   std::optional<std::string> user_name, std::optional<SessionType> session_type) {
  LaunchdJob job;
  job.program = fmt::format("{}/{}", paths.program_dir, executable);
  // Defaults only: the program itself is not part of this list, as render_plist() puts it in
  // front.
  job.arguments = {"--config", paths.config};
  job.user_name = std::move(user_name);
  // Uses the label, which is why it is moved into the job only at the end. A label "a.b" logs to
  // "a.b.log" in log_dir.
  job.log_path = fmt::format("{}/{}.log", paths.log_dir, label);
  job.keep_alive = true;
  job.session_type = session_type;
  job.label = std::move(label);
  return job;
}

std::vector<LaunchdJob> host_jobs(const JobPaths& paths, std::optional<std::uint32_t> service_uid) {
  std::vector<LaunchdJob> jobs;
  auto daemon = job_for(paths, "io.orvane.kova.host.daemon", "kova-hostd", "_kova", std::nullopt);
  // Appended, so the daemon keeps --config; the jobs below replace the whole list instead.
  daemon.arguments.push_back("--trust-launchd-agents");
  jobs.push_back(std::move(daemon));
  auto broker = job_for(paths, "io.orvane.kova.host.broker", "kova-broker", std::nullopt, std::nullopt);
  // The uid travels as decimal text, and an absent one is passed as 0.
  broker.arguments = {"--socket", "/var/run/kova-host/broker.sock", "--service-uid",
                      std::to_string(service_uid.value_or(0))};
  jobs.push_back(std::move(broker));
  auto agent = job_for(paths, "io.orvane.kova.host.agent", "kova-agent", std::nullopt, SessionType::Aqua);
  agent.arguments = {"--ipc", std::string(kIpcSocket)};
  jobs.push_back(std::move(agent));
  // The same executable as the agent above, told apart by session type and --login-window. The
  // label has to differ, since it names both the plist and the log.
  auto login = job_for(paths, "io.orvane.kova.host.loginagent", "kova-agent", std::nullopt, SessionType::LoginWindow);
  login.arguments = {"--ipc", std::string(kIpcSocket), "--login-window"};
  jobs.push_back(std::move(login));
  return jobs;
}

// Optional settings that are not set leave out their key altogether, instead of writing an empty
// value.
std::string render_plist(const LaunchdJob& job) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>";
  auto key = [&](std::string_view k) { out += fmt::format("\n\t<key>{}</key>", escape_xml(k)); };
  // `tabs` only sets the indentation: 1 for a value in the dict, 2 for an item of the array.
  auto string = [&](std::string_view v, int tabs) {
    out += '\n';
    out.append(static_cast<std::size_t>(tabs), '\t');
    out += fmt::format("<string>{}</string>", escape_xml(v));
  };
  auto boolean = [&](bool v) { out += v ? "\n\t<true/>" : "\n\t<false/>"; };
  key("Label");
  string(job.label, 1);
  key("ProgramArguments");
  out += "\n\t<array>";
  // The first item of ProgramArguments is the program to run, so it must come before the
  // arguments.
  string(job.program, 2);
  for (const auto& a : job.arguments) string(a, 2);
  out += "\n\t</array>";
  if (job.user_name) {
    key("UserName");
    string(*job.user_name, 1);
  }
  if (job.session_type) {
    key("LimitLoadToSessionType");
    string(*job.session_type == SessionType::Aqua ? "Aqua" : "LoginWindow", 1);
  }
  key("RunAtLoad");
  boolean(true);
  key("KeepAlive");
  boolean(job.keep_alive);
  key("ProcessType");
  string("Interactive", 1);
  if (job.log_path) {
    // Both streams go to the same file, so output and errors end up in one log.
    key("StandardOutPath");
    string(*job.log_path, 1);
    key("StandardErrorPath");
    string(*job.log_path, 1);
  }
  out += "\n</dict>\n</plist>";
  return out;
}

// Stops at the first failure. Files of earlier jobs stay in place, and their paths have already
// been printed.
std::expected<void, std::string> write_jobs(const std::filesystem::path& dir, const std::vector<LaunchdJob>& jobs,
                                            std::FILE* out) {
  if (auto made = create_dirs(dir); !made) return std::unexpected(fmt::format("{}: {}", dir.string(), error_text(made.error())));
  for (const auto& job : jobs) {
    // The suffix is added to the string, because replacing an extension would cut a label such as
    // "a.b" down to "a".
    const auto path = dir / (job.label + ".plist");
    const auto text = render_plist(job);
    auto fail = [&](int err) { return std::unexpected(fmt::format("{}: {}", path.string(), error_text(err))); };
    // An existing file is emptied and rewritten in place and keeps its mode; 0666 less the umask
    // applies only to a new one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(errno);
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved before close(), which may change errno.
        const int err = errno;
        ::close(fd);
        return fail(err);
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Checked because a delayed write error may surface only at close().
    if (::close(fd) != 0) return fail(errno);
    // Printed only once the file is complete, and flushed so that the list is up to date even if a
    // later job fails.
    fmt::print(out, "{}\n", path.string());
    std::fflush(out);
  }
  return {};
}

}  // namespace kova_host::launchd
