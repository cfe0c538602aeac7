#include "kova_trust/records/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kova_rt/log.hpp"
#include "kova_rt/own_file.hpp"
#include "kova_rt/utf8.hpp"

namespace kova_trust::audit {

namespace {

constexpr kova_rt::log::Logger kAuditLog("kova_trust::audit");
constexpr auto kWarningInterval = std::chrono::seconds(60);

using kova_rt::log::kv;
using Json = nlohmann::json;

// A JSON string literal; invalid UTF-8 has been replaced before we get here.
std::string json_string(std::string_view s) {
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The text with every invalid UTF-8 sequence replaced by U+FFFD, so that the
// ring and the file hold the same text and the file reads back.
std::string sanitize(std::string_view s) {
  if (kova_rt::valid_utf8(s)) return std::string(s);
  try {
    return Json::parse(json_string(s)).get<std::string>();
  } catch (...) {
    return std::string();
  }
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one record object, key by key, refusing anything but exactly the six
// fields with values of their types (other keys, with any values, are skipped).
class LineParser final : public nlohmann::json_sax<Json> {
 public:
  explicit LineParser(Line& out) : out_(out) {}

  bool complete() const { return seen_ == 0x3F; }

  bool null() override { return other_value(); }
  bool boolean(bool) override { return other_value(); }
  bool number_integer(number_integer_t v) override {
    if (depth_ != 1) return true;
    if (field_ == Field::UnixMs) return set([&] { out_.unix_ms = v; });
    return other_value();
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ != 1) return true;
    switch (field_) {
      case Field::Seq:
        return set([&] { out_.seq = v; });
      case Field::UnixMs:
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return false;
        return set([&] { out_.unix_ms = static_cast<std::int64_t>(v); });
      case Field::Uid:
        if (v > UINT32_MAX) return false;
        return set([&] { out_.uid = static_cast<std::uint32_t>(v); });
      default:
        return other_value();
    }
  }
  bool number_float(number_float_t, const string_t&) override { return other_value(); }
  bool string(string_t& v) override {
    if (depth_ != 1) return true;
    switch (field_) {
      case Field::Kind:
        return set([&] { out_.kind = std::move(v); });
      case Field::Text:
        return set([&] { out_.text = std::move(v); });
      case Field::Session:
        return set([&] { out_.session = std::move(v); });
      default:
        return other_value();
    }
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return depth_ != 0 && open(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    static constexpr std::array<std::string_view, 6> kNames{"seq", "unix_ms", "kind", "text", "session", "uid"};
    field_ = Field::Other;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (k == kNames[i]) {
        if ((seen_ & (1u << i)) != 0) return false;  // repeated
        field_ = static_cast<Field>(i);
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Field : unsigned { Seq, UnixMs, Kind, Text, Session, Uid, Other };

  template <class F>
  bool set(F&& assign) {
    seen_ |= 1u << static_cast<unsigned>(field_);
    assign();
    return true;
  }
  // A value that is not of the current field's type: fine for another key,
  // a refusal for one of the six, and a refusal at the top level.
  bool other_value() const { return depth_ > 1 || (depth_ == 1 && field_ == Field::Other); }
  bool open() {
    if (depth_ == 1 && field_ != Field::Other) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  Line& out_;
  unsigned depth_ = 0;
  Field field_ = Field::Other;
  unsigned seen_ = 0;
};

}  // namespace

std::string render_line(const Line& line) {
  return fmt::format(R"({{"seq":{},"unix_ms":{},"kind":{},"text":{},"session":{},"uid":{}}})", line.seq,
                     line.unix_ms, json_string(line.kind), json_string(line.text), json_string(line.session),
                     line.uid);
}

std::optional<Line> parse_line(std::string_view text) {
  Line line;
  LineParser parser(line);
  try {
    if (!Json::sax_parse(text, &parser, Json::input_format_t::json, true) || !parser.complete()) {
      return std::nullopt;
    }
  } catch (...) {
    return std::nullopt;
  }
  return line;
}

std::vector<std::uint8_t> session_bytes(std::string_view hex_text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex_text.size(); i += 2) {
    const int hi = hex_value(hex_text[i]);
    const int lo = hex_value(hex_text[i + 1]);
    if (hi >= 0 && lo >= 0) out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

AuditLog::AuditLog(std::optional<std::filesystem::path> path, const kova_rt::Clock* clock)
    : path_(std::move(path)), clock_(clock) {
  if (path_) {
    rotated_path_ = *path_;
    rotated_path_.replace_extension("log.1");
  }
}

std::shared_ptr<AuditLog> AuditLog::open(const std::filesystem::path& path, const kova_rt::Clock* clock) {
  auto log = std::make_shared<AuditLog>(path, clock);
  log->replay();
  return log;
}

void AuditLog::replay() {
  if (!path_) return;
  std::string content;
  // Only the daemon's own file is read back (a FIFO would stall the start, a
  // planted file would put records in the ring); anything else is moved aside.
  const int fd = kova_rt::open_own_file(*path_, O_RDONLY, false, 0600);
  if (fd < 0) return;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return;  // unreadable: the ring stays empty
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);

  // Lines are judged one by one: a torn last line, even one cut inside a
  // character, costs that line only.
  std::lock_guard lock(mutex_);
  std::string_view rest = content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view text = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    auto line = parse_line(text);
    if (!line) continue;
    counter_ = std::max(counter_, line->seq);
    ring_.push_back(std::move(*line));
    if (ring_.size() > kRingCapacity) ring_.pop_front();
  }
}

void AuditLog::append(std::string_view kind, std::string_view text, std::span<const std::uint8_t> session,
                      std::uint32_t uid) {
  const auto wall = clock_->wall_now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();

  std::lock_guard lock(mutex_);
  Line line{++counter_, ms < 0 ? 0 : static_cast<std::int64_t>(ms), sanitize(kind), sanitize(text), hex(session),
            uid};
  if (path_) write_line_locked(line);
  ring_.push_back(std::move(line));
  if (ring_.size() > kRingCapacity) ring_.pop_front();
}

AuditLog::~AuditLog() {
  if (fd_ >= 0) ::close(fd_);
}

// The file stays open between records, so that a record needs no free
// descriptor when the process has none left; it is opened again when its
// name no longer leads to it (rotated, moved or removed). When that open
// fails, the record goes into the file still open rather than nowhere.
bool AuditLog::open_file_locked(const struct stat* named) {
  if (fd_ >= 0 && named && named->st_dev == dev_ && named->st_ino == ino_) return true;
  // Never through a link, into a file with other names or another user's
  // file: those are moved aside and a fresh file made.
  const int fd = kova_rt::open_own_file(*path_, O_RDWR | O_APPEND, true, 0600);
  if (fd < 0) {
    warn_failure_locked("open", errno);
    return fd_ >= 0;
  }
  struct stat opened{};
  if (::fstat(fd, &opened) == 0) {
    dev_ = opened.st_dev;
    ino_ = opened.st_ino;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return true;
}

void AuditLog::write_line_locked(const Line& line) {
  struct stat st{};
  // The name itself, not what a link there leads to.
  const struct stat* named = ::lstat(path_->c_str(), &st) == 0 ? &st : nullptr;
  if (named && static_cast<std::uint64_t>(st.st_size) > kRotateAboveBytes) {
    if (::rename(path_->c_str(), rotated_path_.c_str()) == 0) {
      named = nullptr;  // the name leads to no file now
    } else {
      warn_failure_locked("rotate", errno);
    }
  }
  if (!open_file_locked(named)) return;
  const int fd = fd_;
  struct stat before{};
  const bool sized = ::fstat(fd, &before) == 0;
  std::string bytes;
  // A crash can leave the last line without its newline; appending to it
  // would merge this record into the torn one and lose both on replay.
  if (sized && before.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, before.st_size - 1) == 1 && last != '\n') bytes.push_back('\n');
  }
  bytes += render_line(line);
  bytes.push_back('\n');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      // A partial line would swallow the next record on replay; cut it off.
      if (done != 0 && sized) (void)::ftruncate(fd, before.st_size);
      warn_failure_locked("write", err);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
}

void AuditLog::warn_failure_locked(std::string_view what, int err) {
  const kova_rt::Instant now = clock_->now();
  if (last_warning_ && now - *last_warning_ < kWarningInterval) {
    ++suppressed_failures_;
    return;
  }
  kAuditLog.warn("audit log append failed", kv("step", what), kv("path", path_->string()),
                 kv("error", std::strerror(err)), kv("suppressed", suppressed_failures_));
  last_warning_ = now;
  suppressed_failures_ = 0;
}

Page AuditLog::read_page(std::uint64_t since, std::uint32_t limit, std::optional<std::uint32_t> uid) const {
  const std::uint32_t effective = limit == 0 ? 1 : std::min(limit, kMaxPageLimit);
  Page page;
  page.next = since;
  std::lock_guard lock(mutex_);
  for (const Line& line : ring_) {
    if (line.seq <= since || (uid && line.uid != *uid)) continue;
    if (page.records.size() == effective) {
      page.more = true;
      break;
    }
    page.records.push_back({line.seq, line.unix_ms, line.kind, line.kind, line.text, session_bytes(line.session)});
    page.next = line.seq;
  }
  return page;
}

std::uint64_t AuditLog::last_seq() const {
  std::lock_guard lock(mutex_);
  return counter_;
}

}  // namespace kova_trust::audit
