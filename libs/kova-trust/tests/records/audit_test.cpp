// Audit log: the line format both ways, append and replay through the file,
// rotation at its exact size, paging, the ring bound, and failed appends.
#include "kova_trust/records/audit.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <type_traits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kova_rt/clock.hpp"
#include "kova_rt/log.hpp"

namespace kova_trust::audit {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Checks the audit log in its three forms: the text line of a record, the file it is appended to,
// and the in-memory ring that read_page serves. The line tests call render_line and parse_line
// directly. The AuditLogTest cases each get a directory and a hand-moved clock, append through an
// AuditLog, then read the raw file or open a second log on it to see what replay recovers. Several
// of them resize, replace or damage the file around an append, so the order of those steps decides
// the expected result. The paging tests use logs without a file.
std::string audit_read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Binary mode matters, as the tests write carriage returns and half characters that must reach the
// file unchanged.
void audit_write_all(const fs::path& p, std::string_view s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

class AuditDir {
 public:
  AuditDir() {
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable string and not a temporary or
    // a literal.
    std::string tmpl = (fs::temp_directory_path() / "kova-audit-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // remove_all deletes symbolic links themselves and does not follow them, so a link left by a
  // test cannot lead it out of the directory.
  ~AuditDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Starts with a zero byte and contains 0xFF, so the hex form must keep leading zeros and treat
// bytes as unsigned: 0011abff.
const std::vector<std::uint8_t> kSession{0x00, 0x11, 0xAB, 0xFF};

TEST(AuditLine, RendersTheFixedKeyOrderWithEscapes) {
  // The text mixes the cases that need escaping (quote, backslash, newline, control byte) with é,
  // which must stay as plain UTF-8. The negative time shows that unix_ms is signed.
  const Line line{7, -5, "session.start", "said \"hi\" \\ \n\x01 é", "0011abff", 501};
  EXPECT_EQ(render_line(line),
            R"({"seq":7,"unix_ms":-5,"kind":"session.start","text":"said \"hi\" \\ \n\u0001 é","session":"0011abff","uid":501})");
  EXPECT_EQ(parse_line(render_line(line)), line);
}

TEST(AuditLine, ParsesOnlyWholeRecords) {
  const Line expected{3, 1700000000000, "session.end", "ended", "", 0};
  const std::string good = R"({"seq":3,"unix_ms":1700000000000,"kind":"session.end","text":"ended","session":"","uid":0})";
  EXPECT_EQ(parse_line(good), expected);
  EXPECT_EQ(parse_line("  \t" + good + "  "), expected);
  // Keys may come in another order than render_line writes them.
  EXPECT_EQ(parse_line(R"({"uid":0,"session":"","text":"ended","kind":"session.end","unix_ms":1700000000000,"seq":3})"),
            expected);
  // Unknown keys are skipped along with their nested values; the "seq" inside "extra" must not be
  // taken for the record's own.
  EXPECT_EQ(parse_line(R"({"extra":{"seq":"x","a":[1,{"b":null}]},"seq":3,"unix_ms":1700000000000,"kind":"session.end","text":"ended","session":"","uid":0,"more":true})"),
            expected);
  // 4294967295 is the largest 32-bit uid and is accepted; the list below holds the next number,
  // which is refused.
  EXPECT_EQ(parse_line(R"({"seq":3,"unix_ms":-1,"kind":"k","text":"t","session":"","uid":4294967295})")->uid,
            4294967295u);

  // Each entry breaks the format in one way. The large numbers lie one past their range: 2^64 for
  // seq, 2^63 for unix_ms and 2^32 for uid. 3.0 is refused although its value is whole, and so is
  // anything but blanks after the closing brace.
  const char* bad[] = {
      "",
      R"({"seq":3,"unix_ms":1,"kind":"k","text":"t","session":""})",                       // uid missing
      R"({"seq":3,"unix_ms":1,"kind":"k","kind":"k","text":"t","session":"","uid":0})",   // kind twice
      R"({"seq":-3,"unix_ms":1,"kind":"k","text":"t","session":"","uid":0})",
      R"({"seq":3.0,"unix_ms":1,"kind":"k","text":"t","session":"","uid":0})",
      R"({"seq":"3","unix_ms":1,"kind":"k","text":"t","session":"","uid":0})",
      R"({"seq":18446744073709551616,"unix_ms":1,"kind":"k","text":"t","session":"","uid":0})",
      R"({"seq":3,"unix_ms":9223372036854775808,"kind":"k","text":"t","session":"","uid":0})",
      R"({"seq":3,"unix_ms":1,"kind":"k","text":"t","session":"","uid":4294967296})",
      R"({"seq":3,"unix_ms":1,"kind":["k"],"text":"t","session":"","uid":0})",
      R"({"seq":3,"unix_ms":1,"kind":"k","text":"t","session":"","uid":0} x)",
      R"({"seq":3,"unix_ms":1,"kind":"k","text":"t","session":"","uid":0}{})",
      R"({"seq":3,"unix_ms":1,"kind":"k","text":"t","ses)",
      R"([{"seq":3,"unix_ms":1,"kind":"k","text":"t","session":"","uid":0}])",
  };
  for (const char* line : bad) EXPECT_FALSE(parse_line(line)) << line;
}

TEST(AuditLine, SessionHexDecoding) {
  EXPECT_THAT(session_bytes("00ff"), ElementsAre(0x00, 0xFF));
  // A pair that is not hex is dropped and decoding goes on with the next pair.
  EXPECT_THAT(session_bytes("zz00"), ElementsAre(0x00));
  // Upper and lower case both count, and the odd digit at the end is ignored: 0A, bC, then a lone
  // d.
  EXPECT_THAT(session_bytes("0AbCd"), ElementsAre(0x0A, 0xBC));
  EXPECT_TRUE(session_bytes("").empty());
}

class AuditLogTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "audit.log"; }
  fs::path rotated() const { return dir_.path() / "audit.log.1"; }

  AuditDir dir_;
  // The logs keep a pointer to this clock. They are locals of the test bodies, so they are gone
  // before the fixture's members are destroyed.
  kova_rt::ManualClock clock_{kova_rt::WallTime(std::chrono::milliseconds(1'765'000'000'123))};
};

// Records take the runtime's clock: there is no log that reads the system
// clock behind the runtime's back.
static_assert(!std::is_constructible_v<AuditLog, std::optional<fs::path>>);

TEST_F(AuditLogTest, AppendWritesLinesAndReplayContinuesTheSequence) {
  {
    auto log = AuditLog::open(file(), &clock_);
    log->append("session.connect", "connected", kSession, 501);
    // Moves the wall time from ...123 to ...128, which is the difference between the two expected
    // lines.
    clock_.advance(std::chrono::milliseconds(5));
    append_audit_record(*log, "session.end", "ended", {}, 0);
  }
  EXPECT_EQ(audit_read_all(file()),
            "{\"seq\":1,\"unix_ms\":1765000000123,\"kind\":\"session.connect\",\"text\":\"connected\","
            "\"session\":\"0011abff\",\"uid\":501}\n"
            "{\"seq\":2,\"unix_ms\":1765000000128,\"kind\":\"session.end\",\"text\":\"ended\",\"session\":\"\","
            "\"uid\":0}\n");
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The log must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto log = AuditLog::open(file(), &clock_);
  // A newly opened log takes its counter from the file, so numbers are not reused after a restart.
  EXPECT_EQ(log->last_seq(), 2u);
  const Page page = log->read_page(0, 10, std::nullopt);
  ASSERT_EQ(page.records.size(), 2u);
  // The kind shows up twice, since the page also gives it as the text code; the hex session has
  // been turned back into bytes.
  EXPECT_EQ(page.records[0], (PageRecord{1, 1765000000123, "session.connect", "session.connect", "connected", kSession}));
}

TEST_F(AuditLogTest, ReplaySkipsBadLinesAndKeepsTheLargestSequence) {
  auto line = [](std::uint64_t seq) {
    return render_line(Line{seq, 1, "session.start", "started", "", 501});
  };
  std::string torn = line(11);
  torn = render_line(Line{11, 1, "session.start", "dé", "", 501});
  // é takes two bytes in UTF-8 and only the first is kept, so the tail is both unfinished JSON and
  // invalid UTF-8.
  torn.resize(torn.find("é") + 1);  // cut inside the character
  // Among the damage are lines that must survive: 3, then 9 with a carriage return before its
  // newline, then 5, which is out of order. The tail has no newline.
  audit_write_all(file(), line(3) + "\n" + line(9) + "\r\n\n" + "not json\n" + line(5) + "\n" + torn);

  auto log = AuditLog::open(file(), &clock_);
  // The largest number that was read, not the last one, which is 5. The torn 11 does not count.
  EXPECT_EQ(log->last_seq(), 9u);
  // Gets number 10, one above the largest. Continuing from the last line would give 6 and later
  // repeat 9.
  log->append("session.end", "ended", {}, 501);
  std::vector<std::uint64_t> seqs;
  for (const auto& r : log->read_page(0, 200, std::nullopt).records) seqs.push_back(r.sequence);
  EXPECT_THAT(seqs, ElementsAre(3, 9, 5, 10));  // ring order is file order
}

// A crash cut the last line: the next record starts on a line of its own and
// survives the next replay.
TEST_F(AuditLogTest, AppendAfterATornLastLineStartsANewLine) {
  const std::string whole = render_line(Line{4, 1, "session.start", "started", "", 501});
  // Twenty characters end in the middle of the record, and no newline follows.
  const std::string cut = render_line(Line{5, 1, "session.end", "ended", "", 501}).substr(0, 20);
  audit_write_all(file(), whole + "\n" + cut);
  {
    auto log = AuditLog::open(file(), &clock_);
    log->append("session.connect", "connected", {}, 501);
    log->append("session.end", "ended", {}, 501);
  }
  const std::string text = audit_read_all(file());
  // The old bytes stay as they were; the first append only closes the fragment with a newline
  // before writing its own line.
  EXPECT_EQ(text.substr(0, whole.size() + 1 + cut.size() + 1), whole + "\n" + cut + "\n");
  auto log = AuditLog::open(file(), &clock_);
  std::vector<std::uint64_t> seqs;
  for (const auto& r : log->read_page(0, 200, std::nullopt).records) seqs.push_back(r.sequence);
  // The fragment carried number 5 but was never read as a record, so the next append uses 5
  // itself.
  EXPECT_THAT(seqs, ElementsAre(4, 5, 6));
}

TEST_F(AuditLogTest, RotatesOnlyAboveEightMebibytes) {
  audit_write_all(file(), "");
  // Extends the empty file to the exact limit. The filler holds no record, so numbering starts at
  // 1.
  fs::resize_file(file(), kRotateAboveBytes);
  auto log = AuditLog::open(file(), &clock_);
  log->append("a", "first", {}, 0);
  // Exactly at the limit is not above it. The size is tested before the write, which is why this
  // append can take the file past the limit without rotating.
  EXPECT_FALSE(fs::exists(rotated()));
  const auto grown = fs::file_size(file());
  EXPECT_GT(grown, kRotateAboveBytes);

  // Now the file is over the limit, so it is moved away first and this record opens the new one.
  // Numbering carries on across the rotation.
  log->append("b", "second", {}, 0);
  EXPECT_EQ(fs::file_size(rotated()), grown);
  EXPECT_EQ(audit_read_all(file()), render_line(Line{2, 1765000000123, "b", "second", "", 0}) + "\n");

  // A second rotation replaces the first generation.
  fs::resize_file(file(), kRotateAboveBytes + 1);
  log->append("c", "third", {}, 0);
  EXPECT_EQ(fs::file_size(rotated()), kRotateAboveBytes + 1);
  EXPECT_EQ(audit_read_all(file()), render_line(Line{3, 1765000000123, "c", "third", "", 0}) + "\n");
}

TEST_F(AuditLogTest, ConcurrentAppendsNeverInterleave) {
  auto log = AuditLog::open(file(), &clock_);
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      // Each thread writes 200 copies of its own letter, long enough that lines written without a
      // lock would have a chance to mix.
      for (int i = 0; i < 100; ++i) log->append("session.files", std::string(200, static_cast<char>('a' + t)), {}, t);
    });
  }
  for (auto& th : threads) th.join();

  auto replayed = AuditLog::open(file(), &clock_);
  // Four threads of 100 appends each; a number given out twice would leave the largest below 400.
  EXPECT_EQ(replayed->last_seq(), 400u);
  const auto page = replayed->read_page(0, 200, std::nullopt);
  ASSERT_EQ(page.records.size(), 200u);
  // The ring follows file order, so consecutive numbers mean that a record's number is assigned
  // and its line written in one step. A page holds at most 200 records, so this looks at the first
  // half.
  for (std::size_t i = 0; i < page.records.size(); ++i) EXPECT_EQ(page.records[i].sequence, i + 1);
}

TEST(AuditPaging, LimitsSinceAndUserFilter) {
  kova_rt::ManualClock clock;
  AuditLog log(std::nullopt, &clock);
  for (int i = 0; i < 250; ++i) log.append("session.start", "started", {}, 501);
  log.append("session.start", "other user", {}, 502);

  // A limit of 0 is raised to 1.
  EXPECT_EQ(log.read_page(0, 0, std::nullopt).records.size(), 1u);
  // A limit of 1000 is lowered to 200, so the 250 records of user 501 need two pages.
  const Page first = log.read_page(0, 1000, 501);
  EXPECT_EQ(first.records.size(), 200u);
  EXPECT_EQ(first.next, 200u);
  EXPECT_TRUE(first.more);
  // `next` is the number of the last record returned, and a page starts after the number it is
  // given, so passing it back neither repeats nor skips a record.
  const Page second = log.read_page(first.next, 200, 501);
  EXPECT_EQ(second.records.size(), 50u);
  EXPECT_EQ(second.next, 250u);
  EXPECT_FALSE(second.more);  // record 251 belongs to another user

  // Without a user filter, the record after 250 is visible.
  const Page root = log.read_page(250, 200, std::nullopt);
  ASSERT_EQ(root.records.size(), 1u);
  EXPECT_EQ(root.records[0].text_fallback, "other user");
  EXPECT_EQ(root.records[0].text_code, "session.start");

  const Page empty = log.read_page(251, 5, std::nullopt);
  EXPECT_TRUE(empty.records.empty());
  // With nothing to return, `next` stays at the number passed in, so a reader can keep polling
  // with it.
  EXPECT_EQ(empty.next, 251u);
  EXPECT_FALSE(empty.more);
}

TEST(AuditPaging, TheRingHoldsTheLatestTenThousand) {
  kova_rt::ManualClock clock;
  AuditLog log(std::nullopt, &clock);
  // One append more than fits pushes out record 1, leaving 2 as the oldest.
  for (std::size_t i = 0; i < kRingCapacity + 1; ++i) log.append("k", "t", {}, 0);
  const Page page = log.read_page(0, 1, std::nullopt);
  ASSERT_EQ(page.records.size(), 1u);
  EXPECT_EQ(page.records[0].sequence, 2u);
}

TEST_F(AuditLogTest, InvalidUtf8IsReplacedSoTheLineReadsBack) {
  auto log = AuditLog::open(file(), &clock_);
  log->append("session.start", "bad \xFF byte", {}, 0);
  const auto replayed = AuditLog::open(file(), &clock_)->read_page(0, 1, std::nullopt);
  ASSERT_EQ(replayed.records.size(), 1u);
  // 0xFF cannot occur in UTF-8; it becomes U+FFFD, which is EF BF BD in bytes.
  EXPECT_EQ(replayed.records[0].text_fallback, "bad \xEF\xBF\xBD byte");
  // The running log shows the same replacement, so a reader sees the same text before and after a
  // restart.
  EXPECT_EQ(log->read_page(0, 1, std::nullopt).records[0].text_fallback, "bad \xEF\xBF\xBD byte");
}

// With every descriptor of the process taken, records still reach the file;
// a rotation then goes on in the file still open rather than losing them.
TEST_F(AuditLogTest, AppendsWithoutAFreeDescriptor) {
  auto log = AuditLog::open(file(), &clock_);
  log->append("session.start", "before", {}, 0);
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  std::vector<int> taken;
  {
    rlimit low = own;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise it again
    // afterwards, and 64 keeps the loop below short.
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Opens files until the system refuses, which leaves no free descriptor under the limit.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    log->append("session.end", "no descriptor left", {}, 0);
    // Works by path and needs no descriptor, so it can still push the file over the limit here.
    fs::resize_file(file(), kRotateAboveBytes + 1);
    // This append has to rotate. The old file gets its new name, but a fresh one cannot be opened,
    // so the line lands in the renamed file, where it is looked for below.
    log->append("session.end", "rotated without a descriptor", {}, 0);
  }
  // Must come before the file is read back, since reading needs a descriptor too.
  for (const int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  const std::string kept = audit_read_all(rotated());
  EXPECT_THAT(kept, HasSubstr("\"text\":\"before\""));
  EXPECT_THAT(kept, HasSubstr("\"text\":\"no descriptor left\""));
  EXPECT_THAT(kept, HasSubstr("\"text\":\"rotated without a descriptor\""));
  log->append("session.end", "after", {}, 0);
  // With descriptors available again, the next append gets its new file. It holds record 4 alone,
  // so the earlier three were numbered without a gap.
  EXPECT_EQ(audit_read_all(file()), render_line(Line{4, 1765000000123, "session.end", "after", "", 0}) + "\n");
}

// Planted in the log's place while the daemon runs (a link to a file
// elsewhere, a second name of one, a file anyone may write): the next record
// goes into a fresh file of the daemon's own, never into the plant, which is
// moved aside untouched.
TEST_F(AuditLogTest, RecordsNeverGoThroughWhatIsPlantedInTheFilesPlace) {
  const fs::path outside = dir_.path() / "outside";
  enum class Plant { Link, HardLink, WorldWritable };
  for (const Plant plant : {Plant::Link, Plant::HardLink, Plant::WorldWritable}) {
    SCOPED_TRACE(static_cast<int>(plant));
    // Written anew for each round, because the cleanup at the end of the loop deletes it too.
    audit_write_all(outside, "precious\n");
    auto log = AuditLog::open(file(), &clock_);
    log->append("session.start", "before", {}, 0);
    // Frees the name while the log is still open, so the next append meets a different file under
    // its path.
    fs::remove(file());
    switch (plant) {
      case Plant::Link: fs::create_symlink(outside, file()); break;
      case Plant::HardLink: fs::create_hard_link(outside, file()); break;
      case Plant::WorldWritable:
        audit_write_all(file(), "planted\n");
        // A separate chmod is needed because the umask would strip write permission from a newly
        // created file.
        ASSERT_EQ(::chmod(file().c_str(), 0666), 0);
        break;
    }
    log->append("session.end", "after", {}, 0);
    // Through either kind of link, an append would have changed this file.
    EXPECT_EQ(audit_read_all(outside), "precious\n");
    EXPECT_THAT(audit_read_all(file()), HasSubstr("\"text\":\"after\""));
    struct stat st{};
    // lstat describes the entry itself; stat would follow a symbolic link and report a regular
    // file. A link count of 1 then rules out the hard link, and mode 0600 the world-writable file.
    ASSERT_EQ(::lstat(file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // symlink_status does not follow links, so a plant that is itself a symbolic link counts as
    // present whatever it points to.
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir_.path() / "audit.log.refused")));
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove(entry.path());
  }
}

TEST_F(AuditLogTest, FailedAppendsKeepTheRecordAndWarnAtMostOnceAMinute) {
  // A regular file stands where the log's directory should be, so opening the log fails with
  // ENOTDIR. Unlike missing permissions, this also fails for root.
  audit_write_all(dir_.path() / "blocker", "");
  AuditLog log(dir_.path() / "blocker" / "audit.log", &clock_);
  // The warnings must pass the log filter to reach stderr; a default filter is put back after the
  // capture.
  kova_rt::log::init(*kova_rt::log::Filter::parse("warn"));

  ::testing::internal::CaptureStderr();
  log.append("session.start", "one", {}, 0);
  log.append("session.start", "two", {}, 0);
  // The first append warns at once and the second falls within the same minute, so it is only
  // counted. 61 seconds later the third may warn again and reports that one as suppressed=1.
  clock_.advance(std::chrono::seconds(61));
  log.append("session.start", "three", {}, 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  kova_rt::log::init(kova_rt::log::Filter());

  std::vector<std::string> warnings;
  std::istringstream lines(err);
  for (std::string l; std::getline(lines, l);) {
    // Picks out the append warnings, so other output on stderr does not upset the count.
    if (l.find("audit log append failed") != std::string::npos) warnings.push_back(l);
  }
  ASSERT_EQ(warnings.size(), 2u) << err;
  EXPECT_THAT(warnings[0], HasSubstr("suppressed=0"));
  EXPECT_THAT(warnings[1], HasSubstr("suppressed=1"));
  EXPECT_THAT(warnings[1], HasSubstr("Not a directory"));

  // None of the three reached a file, yet each was numbered and can still be read from the ring.
  EXPECT_EQ(log.last_seq(), 3u);
  EXPECT_EQ(log.read_page(0, 10, std::nullopt).records.size(), 3u);
}

}  // namespace
}  // namespace kova_trust::audit
