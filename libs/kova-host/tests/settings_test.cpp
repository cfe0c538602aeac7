/*
 * Checks how the daemon's settings text is parsed, loaded from disk, written back, changed and
 * saved, and how leftover temporary files are swept. Reader cases pass text to parse_settings and
 * compare the exact error message, or the whole record against default_settings() with the
 * expected edits applied. Writer cases check to_toml and then feed its output to the reader again,
 * so a quoting rule changed on one side alone shows up as a failed round trip. Cell cases depend
 * on order: a save names the revision it was made against, and success moves that number on. Tests
 * that touch the disk work in a TempDir of their own.
 */
#include "kova_host/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "host_test_util.hpp"
#include "kova_host/file_replace.hpp"

namespace kova_host::settings {
namespace {

// ErrorTextShowsPathLineAndMarker spells this path out in its expected text, so the two have to
// change together.
const std::filesystem::path kPath = "/etc/kova/host.toml";

// Gives "<loaded>" for text that parses, so a case that should have been refused fails as an
// ordinary mismatch and error() is not called on a result that holds a value.
std::string message_of(std::string_view text) {
  auto r = parse_settings(text, kPath);
  if (r) return "<loaded>";
  // The message is the last line of the rendered error.
  const auto& t = r.error().text;
  // An error of a single line has no newline: rfind then gives npos, and npos + 1 wraps to 0, so
  // the whole text is returned.
  return t.substr(t.rfind('\n') + 1);
}

// Compared as exact text, order included. A key added, renamed or moved in the reader's list needs
// the same edit at the same place here.
const std::string kAllKeys =
    "`access_mode`, `max_viewers`, `low_cpu`, `signal_url`, `directory_key`, `relay_override`, `listen_port`, "
    "`idle_timeout_s`, `allow_console_follow`, `on_user_switch`, `telemetry_enabled`, `approval_timeout_s`, "
    "`tunnel_allow`, `frontend_ids`, `team_id`, `share_lan_candidates`, `session_keep_s`";

// Builds one `key = "xxx…"` line. The filler is a one-byte character, so `length` is the byte
// count that the length errors report.
std::string long_value(std::string_view key, std::size_t length) {
  return std::string(key) + " = \"" + std::string(length, 'x') + "\"";
}

TEST(SettingsReader, RefusalsCarryTheReadersMessage) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Numbers sit one step outside their type: 65536 is one above the u16 maximum of 65535, and
  // 4294967296 one above the u32 maximum. Length cases do the same with 2049 against 2048 and 65
  // against 64. The messages are matched whole, so a change of wording in the reader breaks them.
  const std::vector<Case> cases = {
      {"listen_port = 65536", "invalid value: integer `65536`, expected u16"},
      {"max_viewers = -1", "invalid value: integer `-1`, expected u32"},
      {"session_keep_s = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"low_cpu = \"true\"", "invalid type: string \"true\", expected a boolean"},
      {"low_cpu = 1", "invalid type: integer `1`, expected a boolean"},
      {"max_viewers = true", "invalid type: boolean `true`, expected u32"},
      {"max_viewers = 1.5", "invalid type: floating point `1.5`, expected u32"},
      {"team_id = 7", "invalid type: integer `7`, expected a string"},
      {"frontend_ids = \"x\"", "invalid type: string \"x\", expected a sequence"},
      {"tunnel_allow = [\"a\", 1]", "invalid type: integer `1`, expected a string"},
      {"signal_url = [\"wss://a\"]", "invalid type: sequence, expected a string"},
      {"access_mode = \"Approval\"",
       "unknown variant `Approval`, expected one of `approval`, `unattended`, `approval_or_unattended`, `org_only`"},
      {"on_user_switch = \"stop\"", "unknown variant `stop`, expected `pause` or `end`"},
      {"on_user_switch = 1", "wanted string or table"},
      {"access_mode = false", "wanted string or table"},
      {"[extra]\na = 1", "unknown field `extra`, expected one of " + kAllKeys},
      {"Max_viewers = 1", "unknown field `Max_viewers`, expected one of " + kAllKeys},
      // The first bad key in the file is reported, not the first by name.
      {"zeta = 1\naccess_mode = 5", "unknown field `zeta`, expected one of " + kAllKeys},
      // Code points the TOML reader cannot classify safely, outside strings.
      // (the reader's own words for a bad value, with the character it saw)
      {"low_cpu = true\xca\x8d", "Error while parsing boolean: expected value-terminator, saw '\xca\x8d'"},
      {"\xef\xb9\x90 = 1", "unexpected character"},
      {"listen_port = 6oo\"\xef\xbb\xba", "Error while parsing decimal integer: expected digit, saw 'o'"},
      {"team_id = \"\"\"a\\\n \xca\x8d\"\"\"", "unexpected character"},
      // Texts are bounded, so that they fit the frames that carry them.
      {long_value("relay_override", 2049), "invalid length: string of 2049 bytes, expected at most 2048 bytes"},
      {long_value("signal_url", 100000), "invalid length: string of 100000 bytes, expected at most 2048 bytes"},
      {long_value("directory_key", 65), "invalid length: string of 65 bytes, expected at most 64 bytes"},
      {"tunnel_allow = [\"a\", \"" + std::string(2049, 'h') + "\"]",
       "invalid length: string of 2049 bytes, expected at most 2048 bytes"},
  };
  // One case text is over 100000 bytes long, so the failure output is cut to its first 80.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.text.substr(0, 80);
}

// Each case lists just its differences from the defaults, and the whole record is compared, so a
// key that disturbs an unrelated field fails too. Values such as max_viewers = 0 or 100 and an
// http URL load here although check_change refuses them: the reader checks type and length, while
// the narrower ranges apply to changes.
TEST(SettingsReader, AcceptedValues) {
  struct Case {
    std::string text;
    std::function<void(Settings&)> change;
  };
  const std::vector<Case> cases = {
      {"", [](Settings&) {}},
      {"# only a comment\n\n", [](Settings&) {}},
      {"listen_port = 65535", [](Settings& s) { s.listen_port = 65535; }},
      {"max_viewers = 0", [](Settings& s) { s.max_viewers = 0; }},
      {"max_viewers = 100", [](Settings& s) { s.max_viewers = 100; }},
      {"\"max_viewers\" = 7", [](Settings& s) { s.max_viewers = 7; }},
      {"access_mode = \"org_only\"", [](Settings& s) { s.access_mode = AccessMode::OrgOnly; }},
      {"on_user_switch = \"end\"", [](Settings& s) { s.on_user_switch = OnUserSwitch::End; }},
      {"tunnel_allow = []", [](Settings& s) { s.tunnel_allow.clear(); }},
      {"team_id = \"\xf4\x8c\x9a\x8c\"", [](Settings& s) { s.team_id = "\xf4\x8c\x9a\x8c"; }},
      {"# \xca\x8d\nteam_id = \"\xca\x8d\" # \xca\x8d\nrelay_override = \"\"\"\xca\x8d\\u00e9\"\"\"",
       [](Settings& s) {
         s.team_id = "\xca\x8d";
         s.relay_override = "\xca\x8d\xc3\xa9";
       }},
      {"signal_url = \"http://not-wss\"", [](Settings& s) { s.signal_url = "http://not-wss"; }},
      {long_value("relay_override", 2048), [](Settings& s) { s.relay_override = std::string(2048, 'x'); }},
      {"share_lan_candidates = false\nlow_cpu = true", [](Settings& s) {
         s.share_lan_candidates = false;
         s.low_cpu = true;
       }},
  };
  for (const auto& c : cases) {
    auto want = default_settings();
    c.change(want);
    auto got = parse_settings(c.text, kPath);
    // The streamed part runs only when the assertion fails, so error() is not reached for a result
    // with a value. ASSERT is needed because the next line dereferences `got`.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text;
    EXPECT_EQ(*got, want) << c.text;
  }
}

TEST(SettingsReader, ErrorTextShowsPathLineAndMarker) {
  auto r = parse_settings("# host\nlisten_port = 65536\n", kPath);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text,
            "/etc/kova/host.toml: TOML parse error at line 2, column 15\n"
            "  |\n"
            "2 | listen_port = 65536\n"
            "  |               ^^^^^\n"
            "invalid value: integer `65536`, expected u16");
  // A key given twice is the TOML reader's own refusal, with the path first.
  auto twice = parse_settings("max_viewers = 1\nmax_viewers = 2\n", kPath);
  ASSERT_FALSE(twice.has_value());
  // Only the start is compared, since the rest of the sentence is worded by the TOML library.
  EXPECT_TRUE(twice.error().text.starts_with("/etc/kova/host.toml: TOML parse error at line 2, column"))
      << twice.error().text;
}

// The steps share one path and must keep their order: the missing-file check comes before the
// first write. Each ofstream is a temporary that closes at the end of its statement, so the bytes
// are on disk before the load that follows.
TEST(SettingsLoad, FileStates) {
  kova_host::testing::TempDir dir;
  const auto path = dir.path() / "host.toml";
  // Missing: the defaults, and nothing is created.
  auto missing = load_settings(path);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, default_settings());
  EXPECT_FALSE(std::filesystem::exists(path));
  // Not UTF-8: the fixed text, without the path.
  std::ofstream(path, std::ios::binary) << "team_id = \"\xff\"\n";
  // The byte ff cannot occur in UTF-8, so this is refused as a bad stream before any TOML position
  // could be given.
  EXPECT_EQ(load_settings(path).error().text, "stream did not contain valid UTF-8");
  // Another read failure: the system's text, without the path.
  EXPECT_EQ(load_settings(dir.path()).error().text, "Is a directory");
  // A syntax error names the path.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "max_viewers = \n";
  EXPECT_TRUE(load_settings(path).error().text.starts_with(path.string() + ": TOML parse error at line 1"));
}

// What may stand in the file's place: each is refused at once with a text
// that names it, instead of blocking the start or being read without end.
TEST(SettingsLoad, HostileFilesAreRefusedAtOnce) {
  kova_host::testing::TempDir dir;
  const auto fifo = dir.path() / "fifo.toml";
  // No process opens the write end, so an ordinary blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto zero = dir.path() / "zero.toml";
  // The target reports no useful size and has no end, so a size check alone would not stop the
  // read. The link also shows that the type tested is that of the target.
  std::filesystem::create_symlink("/dev/zero", zero);
  const auto big = dir.path() / "big.toml";
  // Two bytes of "# ", 65536 of filler and one newline make the 65539 bytes named in the expected
  // message.
  std::ofstream(big, std::ios::binary) << "# " << std::string(kMaxSettingsFile, 'x') << "\n";
  const auto fits = dir.path() / "fits.toml";
  // The 18 bytes taken off are the "#", the newline after the filler, and the 16 bytes of
  // `max_viewers = 9` with its newline. The file therefore has exactly the permitted size, and its
  // one key stands at the very end, so a read cut short would lose it.
  std::ofstream(fits, std::ios::binary) << "#" << std::string(kMaxSettingsFile - 18, 'x') << "\nmax_viewers = 9\n";
  ASSERT_EQ(std::filesystem::file_size(fits), kMaxSettingsFile);
  const auto linked = dir.path() / "linked.toml";
  std::filesystem::create_symlink(fits, linked);

  EXPECT_EQ(load_settings(fifo).error().text, fifo.string() + ": not a regular file");
  EXPECT_EQ(load_settings(zero).error().text, zero.string() + ": not a regular file");
  EXPECT_EQ(load_settings(big).error().text,
            big.string() + ": too large for a settings file (65539 bytes, at most 65536)");
  // A link to a regular file is read as that file.
  for (const auto& path : {fits, linked}) {
    auto read = load_settings(path);
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(read->max_viewers, 9u);
  }
}

// Reads in binary so that the comparison is byte for byte. A file that cannot be opened gives an
// empty string, which makes a missing golden file a mismatch.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Pins the full text for the defaults, so a changed default value, key order or quoting means
// updating defaults.toml as well.
TEST(SettingsWriter, DefaultsMatchGolden) {
  EXPECT_EQ(to_toml(default_settings()).value(), slurp(std::filesystem::path(KOVA_HOST_GOLDEN) / "defaults.toml"));
}

TEST(SettingsWriter, StringForms) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Plain text gets double quotes; a quote or backslash moves it to single quotes, and a newline
  // or a mix of both quotes to a triple form. Control characters need escapes, which rules out the
  // literal forms. A newline after the opening triple quotes is dropped by TOML, so text with line
  // breaks gets one extra there. In the triple double-quoted form each third quote of a run is
  // escaped: six quotes become two plain, one escaped, two plain, one escaped, so no three in a
  // row close the string early.
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"io.orvane.kova", "\"io.orvane.kova\""},
      {"a\tb", "\"a\\tb\""},
      {"TEAM\"1", "'TEAM\"1'"},
      {"C:\\kova", "'C:\\kova'"},
      {"a\nb", "\"\"\"\na\nb\"\"\""},
      {"it's \"x\"", "\"\"\"it's \"x\"\"\"\""},
      {"it's \\", "'''it's \\'''"},
      {"x\x01y", "\"x\\u0001y\""},
      {"\x1b[0m", "\"\\u001B[0m\""},
      {"\x7f", "\"\\u007F\""},
      {"a\"\"\"\"b'", "'''a\"\"\"\"b''''"},
      {"'''\\\n", "\"\"\"\n'''\\\\\n\"\"\""},
      {"\"\"\"\"\"\"\n", "'''\n\"\"\"\"\"\"\n'''"},
      {"\"\"\"\"\"\"\n\x01", "\"\"\"\n\"\"\\\"\"\"\\\"\n\\u0001\"\"\""},
      {"'''\"\x02", "\"'''\\\"\\u0002\""},
      {"\r\n", "\"\"\"\n\\r\n\"\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(toml_string(c.in), c.out) << c.in;
}

// Whatever a string holds, written and read again it is the same record.
TEST(SettingsWriter, WriteThenReadGivesTheRecordBack) {
  // Pieces are whole UTF-8 sequences, so any joining of them stays valid UTF-8 and a refusal
  // cannot come from the encoding.
  const std::string alphabet[] = {"\"", "'", "\\", "\t", "\n", "\r", "\x01", "\x1b", "\x7f", "a", "\xc3\xa9", " "};
  // A fixed seed, with plain `%` in place of a library distribution, gives the same strings on
  // each run, so a failure can be repeated.
  std::mt19937 rng(20261214);
  for (int i = 0; i < 3000; ++i) {
    auto gen = [&] {
      std::string s;
      // Up to 11 pieces, each repeated up to 4 times and at most 2 bytes long, give 88 bytes at
      // most, well below the 2048-byte limit. directory_key keeps its default because 88 would
      // exceed its limit of 64. A length of 0 covers the empty string.
      const int len = static_cast<int>(rng() % 12);
      // Runs of one character catch the quote-run rules.
      for (int k = 0; k < len; ++k) {
        const auto& piece = alphabet[rng() % std::size(alphabet)];
        for (unsigned r = rng() % 4 + 1; r > 0; --r) s += piece;
      }
      return s;
    };
    Settings s = default_settings();
    s.team_id = gen();
    s.relay_override = gen();
    s.signal_url = gen();
    s.tunnel_allow = {gen(), gen()};
    s.frontend_ids = {gen()};
    const auto text = to_toml(s).value();
    auto back = parse_settings(text, kPath);
    ASSERT_TRUE(back.has_value()) << text << "\n" << back.error().text;
    ASSERT_EQ(*back, s) << text;
  }
}

TEST(SettingsWriter, CanonicalOrderDropsComments) {
  // The keys are given in the reverse of the written order, so the checks below show that the
  // writer follows its own order and not the file's.
  auto read = parse_settings("# mine\nsession_keep_s = 2592000 # thirty days\nmax_viewers = 16\n", kPath);
  ASSERT_TRUE(read.has_value());
  const auto text = to_toml(*read).value();
  EXPECT_TRUE(text.starts_with("access_mode = \"approval\"\nmax_viewers = 16\n"));
  EXPECT_TRUE(text.ends_with("share_lan_candidates = true\nsession_keep_s = 2592000\n"));
  EXPECT_EQ(text.find('#'), std::string::npos);
}

// check_change returns the first refusal or nullopt, and a field left unset is not checked. An
// empty signal_url or directory_key is still a given value, so the pair may be emptied together
// but not one without the other.
TEST(SettingsChange, ValueRules) {
  struct Case {
    const char* name;
    std::function<void(SettingsChange&)> set;
    std::optional<SettingRefusal> refusal;
  };
  const std::vector<Case> cases = {
      {"nothing", [](SettingsChange&) {}, std::nullopt},
      {"access mode 0", [](SettingsChange& c) { c.access_mode = 0; }, SettingRefusal{"access_mode", "unknown access mode"}},
      {"access mode 4", [](SettingsChange& c) { c.access_mode = 4; }, std::nullopt},
      {"no viewers", [](SettingsChange& c) { c.max_viewers = 0; },
       SettingRefusal{"max_viewers", "max_viewers must be 1\u2013" "16"}},
      {"17 viewers", [](SettingsChange& c) { c.max_viewers = 17; },
       SettingRefusal{"max_viewers", "max_viewers must be 1\u2013" "16"}},
      {"url alone", [](SettingsChange& c) { c.signal_url = ""; },
       SettingRefusal{"signal_url", "signal_url and directory_key change together"}},
      {"key alone", [](SettingsChange& c) { c.directory_key.emplace(32, 1); },
       SettingRefusal{"directory_key", "signal_url and directory_key change together"}},
      {"both empty", [](SettingsChange& c) { c.signal_url = "", c.directory_key.emplace(); }, std::nullopt},
      {"not wss", [](SettingsChange& c) { c.signal_url = "ws://a", c.directory_key.emplace(32, 1); },
       SettingRefusal{"signal_url", "signal_url must be a wss:// URL"}},
      {"bare wss", [](SettingsChange& c) { c.signal_url = "wss://", c.directory_key.emplace(32, 1); },
       SettingRefusal{"signal_url", "signal_url must be a wss:// URL"}},
      {"no usable host", [](SettingsChange& c) { c.signal_url = "wss://a b/x", c.directory_key.emplace(32, 1); },
       SettingRefusal{"signal_url", "signal_url must be a wss:// URL"}},
      {"url of 2048", [](SettingsChange& c) { c.signal_url = "wss://s/" + std::string(2040, 'a'), c.directory_key.emplace(32, 1); },
       std::nullopt},
      {"long url", [](SettingsChange& c) { c.signal_url = "wss://s/" + std::string(2041, 'a'), c.directory_key.emplace(32, 1); },
       SettingRefusal{"signal_url", "signal_url must be a wss:// URL"}},
      {"short key", [](SettingsChange& c) { c.signal_url = "wss://a", c.directory_key.emplace(31, 1); },
       SettingRefusal{"directory_key", "directory_key must be a 32-byte Ed25519 key"}},
      {"relay 2049", [](SettingsChange& c) { c.relay_override = std::string(2049, 'r'); },
       SettingRefusal{"relay_override", "relay_override too long"}},
      {"port 65536", [](SettingsChange& c) { c.listen_port = 65536; },
       SettingRefusal{"listen_port", "listen_port out of range"}},
      {"idle 7 days", [](SettingsChange& c) { c.idle_timeout_s = 604800; }, std::nullopt},
      {"idle longer", [](SettingsChange& c) { c.idle_timeout_s = 604801; },
       SettingRefusal{"idle_timeout_s", "idle_timeout_s too large"}},
      {"keep longer", [](SettingsChange& c) { c.session_keep_s = 2592001; },
       SettingRefusal{"session_keep_s", "session_keep_s must be at most 30 days"}},
  };
  for (const auto& c : cases) {
    SettingsChange change;
    c.set(change);
    EXPECT_EQ(check_change(change), c.refusal) << c.name;
  }
  SettingsChange change;
  change.access_mode = 3;
  change.signal_url = "wss://signal.example/v1/signal";
  change.directory_key = std::vector<std::uint8_t>(32, 0xab);
  const auto s = apply_change(default_settings(), change);
  EXPECT_EQ(s.access_mode, AccessMode::ApprovalOrUnattended);
  // Each key byte is stored as two lowercase hex digits, so 32 bytes become 64 characters, exactly
  // the most the reader accepts for directory_key.
  std::string key;
  for (int i = 0; i < 32; ++i) key += "ab";
  EXPECT_EQ(s.directory_key, key);
  EXPECT_EQ(s.signal_url, "wss://signal.example/v1/signal");
  // The text the file gets for it reads back as the same record.
  EXPECT_EQ(parse_settings(to_toml(s).value(), kPath).value(), s);
}

TEST(SettingsCell, SaveReplacesFileAndRevision) {
  kova_host::testing::TempDir dir;
  const auto path = dir.path() / "host.toml";
  SettingsCell cell(path, default_settings());
  EXPECT_EQ(cell.revision(), 1u);
  auto changed = default_settings();
  changed.max_viewers = 9;
  // The first argument is the revision the caller last saw. It matches the current 1, so the save
  // goes through and returns the new revision, 2.
  ASSERT_EQ(cell.save(1, changed).value(), 2u);
  EXPECT_EQ(cell.settings(), changed);
  EXPECT_EQ(load_settings(path).value(), changed);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. Mode 0600 keeps the settings readable by their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(temp_path(path)));
  // A change made against an older view is refused and nothing changes.
  EXPECT_EQ(cell.save(1, default_settings()).error(), SaveError::Stale);
  EXPECT_EQ(cell.snapshot().settings, changed);
}

TEST(SettingsCell, FailedWriteChangesNothing) {
  kova_host::testing::TempDir dir;
  // The parent folder is left out on purpose: save does not create it, so the write has to fail.
  const auto path = dir.path() / "missing-dir" / "host.toml";
  SettingsCell cell(path, default_settings());
  auto changed = default_settings();
  changed.low_cpu = true;
  // Revision 1 is current, so the refusal comes from the write and not from the stale check.
  // Memory must then still match what was there before.
  EXPECT_EQ(cell.save(1, changed).error(), SaveError::NotSaved);
  EXPECT_EQ(cell.revision(), 1u);
  EXPECT_EQ(cell.settings(), default_settings());
  EXPECT_EQ(temp_path("/x/host.toml"), "/x/host.toml.tmp");
}

}  // namespace
}  // namespace kova_host::settings

// The start's sweep of temporary files removes only regular files of the
// daemon's own ending in .tmp, in a folder of its own: a link in a file's or
// in the folder's place leads it nowhere.
TEST(StaleTemps, OnlyOwnRegularFilesInAnOwnFolder) {
  namespace fs = std::filesystem;
  kova_host::testing::TempDir dir;
  const fs::path keys = dir.path() / "keys";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(keys);
  fs::create_directories(outside);
  std::ofstream(keys / "kova-identity-p256.0123456789abcdef.tmp") << "half";
  std::ofstream(keys / "kova-identity-p256") << "key";
  std::ofstream(outside / "elsewhere.tmp") << "not ours to remove";
  // The target is a regular file, so a type check that followed links would take this entry for
  // one to remove.
  fs::create_symlink(outside / "elsewhere.tmp", keys / "link.tmp");
  // Left empty, so even a plain fs::remove could delete it; it survives because of its type.
  fs::create_directories(keys / "folder.tmp");

  EXPECT_EQ(kova_host::remove_stale_temps(keys), 1u);
  EXPECT_FALSE(fs::exists(keys / "kova-identity-p256.0123456789abcdef.tmp"));
  EXPECT_TRUE(fs::exists(keys / "kova-identity-p256"));
  // is_symlink looks at the link itself, where exists would answer for its target.
  EXPECT_TRUE(fs::is_symlink(keys / "link.tmp"));
  EXPECT_TRUE(fs::is_directory(keys / "folder.tmp"));

  // The folder swapped for a link to another one.
  fs::remove_all(keys);
  fs::create_directory_symlink(outside, keys);
  // The linked folder holds a regular .tmp file that would qualify by itself, so the count of 0
  // shows that the folder's own link stopped the sweep.
  EXPECT_EQ(kova_host::remove_stale_temps(keys), 0u);
  EXPECT_TRUE(fs::exists(outside / "elsewhere.tmp"));
}
