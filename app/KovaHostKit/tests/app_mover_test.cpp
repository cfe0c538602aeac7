/*
 * Checks when the app offers to move itself into the Applications folder and what the move does on
 * disk. Bundles are real folders under a temporary root, while the prompts, trash, tools and
 * relaunch are fakes that write to one shared journal, so the order of steps across them can be
 * compared. move_if_needed goes from the place check to the remembered refusal, the prompt, the
 * move and the relaunch. It returns true when the app is to quit and false when it goes on
 * running. The case of two file systems calls move_bundle directly.
 */
#include "kova_host_kit/app_mover.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fake_activation_policy.hpp"
#include "fake_defaults.hpp"
#include "fake_tool_runner.hpp"
#include "fake_workspace.hpp"
#include "kova_rt/log.hpp"

namespace kova_host_kit {
namespace {

namespace fs = std::filesystem;
using app_mover::is_in_applications;

// Creates the parent folders as needed. The stream is a temporary, so the byte is flushed and the
// file closed before the function returns.
void put_byte(const fs::path& p, char c = 'x') {
  fs::create_directories(p.parent_path());
  std::ofstream(p).put(c);
}
// A missing or empty file gives the end-of-file value, which is neither of the marks n and o, so
// the comparisons fail instead of crashing.
char first_byte(const fs::path& p) {
  std::ifstream in(p);
  return static_cast<char>(in.get());
}

class FakePrompts final : public MoverPrompts {
 public:
  explicit FakePrompts(fakes::Journal& j) : journal_(j) {}
  bool ask(const AlertText& text, std::string_view first, std::string_view second) override {
    journal_.add("ask " + text.message + " | " + text.details + " | " + std::string(first) + " | " +
                 std::string(second));
    return answer;
  }
  void tell(const AlertText& text) override { journal_.add("tell " + text.message + " | " + text.details); }
  // True stands for the first button, the move. The default is therefore Not Now.
  bool answer = false;

 private:
  fakes::Journal& journal_;
};

TEST(IsInApplications, PrefixesAreWholeFolders) {
  const auto home = std::optional<std::string>("/home/ada");
  struct Case {
    const char* path;
    bool inside;
  };
  // A path counts as inside only when the folder name is followed by a slash. That rules out
  // /ApplicationsX, and also /Applications itself, while deeper levels such as Utilities count.
  const Case cases[] = {
      {"/Applications/Kova.app", true},
      {"/Applications/Utilities/Kova.app", true},
      {"/ApplicationsX/Kova.app", false},
      {"/Applications", false},
      {"/home/ada/Applications/Kova.app", true},
      {"/home/ada/ApplicationsX/Kova.app", false},
      {"/home/ada/Downloads/Kova.app", false},
      {"/Volumes/Kova/Kova.app", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_in_applications(c.path, "/Applications", home), c.inside) << c.path;
  // With no home known, the per-user Applications folder can't be recognised and just the system
  // one remains.
  EXPECT_FALSE(is_in_applications("/home/ada/Applications/Kova.app", "/Applications", std::nullopt));
}

// The app starts in Downloads, outside both Applications folders, so without further setup a test
// gets the prompt. The journal is declared before the fakes that take a reference to it, and the
// context last, since it is built from all of them.
struct MoverFixture : ::testing::Test {
  fs::path root = fs::path(::testing::TempDir()) / ("kova-mover-" + std::to_string(::getpid()));
  fs::path apps = root / "Applications";
  fakes::Journal journal;
  fakes::FakeDefaults defaults;
  FakePrompts prompts{journal};
  fakes::FakeActivationPolicy activation{journal};
  fakes::FakeWorkspace workspace{journal};
  fakes::FakeToolRunner tools{journal};
  AppMoverContext context{
      .bundle_path = (root / "Downloads/Kova.app").string(),
      .display_name = std::nullopt,
      .bundle_name = "Orvane Kova Host",
      .home = (root / "home").string(),
      .applications = apps.string(),
      .translocation_origin = {},
      .defaults = defaults,
      .prompts = prompts,
      .activation = activation,
      .workspace = workspace,
      .tools = tools,
      .quarantine_tool = "/usr/bin/xattr",
      .terminate = [this] { journal.add("terminate"); },
  };

  MoverFixture() {
    // Clears what an aborted earlier run with the same process id may have left, which would upset
    // the checks that count the entries in Applications.
    fs::remove_all(root);
    // The mark n stands for the running copy. Tests that need an older installed copy write o, so
    // one byte tells which of the two ended up where.
    put_byte(root / "Downloads/Kova.app/Contents/MacOS/kova", 'n');
    fs::create_directories(apps);
    workspace.trash_folder = (root / "Trash").string();
    kova_rt::log::init(*kova_rt::log::Filter::parse("info"));
  }
  ~MoverFixture() override { fs::remove_all(root); }
};

TEST_F(MoverFixture, RunningFromApplicationsAsksNothing) {
  put_byte(apps / "Kova.app/x");
  put_byte(root / "home/Applications/Kova.app/x");
  fs::create_directories(root / "links");
  // The link lies outside Applications but points into it, so the place has to be judged by the
  // resolved path.
  fs::create_directory_symlink(apps / "Kova.app", root / "links/Kova.app");
  for (const fs::path& p : {apps / "Kova.app", root / "home/Applications/Kova.app", root / "links/Kova.app"}) {
    context.bundle_path = p.string();
    EXPECT_FALSE(app_mover::move_if_needed(context)) << p;
  }
  EXPECT_TRUE(journal.lines.empty());
}

TEST_F(MoverFixture, NotNowIsRememberedForThatPlaceOnly) {
  EXPECT_FALSE(app_mover::move_if_needed(context));
  EXPECT_EQ(journal.lines, (std::vector<std::string>{
                               "activate",
                               "ask Move to Applications? | Orvane Kova Host runs from the Applications folder. | "
                               "Move to Applications | Not Now"}));
  EXPECT_EQ(defaults.string(kDeclinedPathKey), context.bundle_path);

  journal.lines.clear();
  // The refusal is looked up before anything is shown: the journal stays empty, without even the
  // activate line.
  EXPECT_FALSE(app_mover::move_if_needed(context));
  EXPECT_TRUE(journal.lines.empty());

  context.bundle_path = (root / "Volumes/Kova/Kova.app").string();
  EXPECT_FALSE(app_mover::move_if_needed(context));
  // Two lines again, activate and ask, because the app now runs from another path. The new refusal
  // then overwrites the stored one, as one path is kept rather than a list.
  EXPECT_EQ(journal.lines.size(), 2u);
  EXPECT_EQ(defaults.string(kDeclinedPathKey), context.bundle_path);
}

TEST_F(MoverFixture, TranslocatedLaunchAsksAboutAndMovesTheOriginal) {
  context.bundle_path = "/private/var/folders/xy/AppTranslocation/1234/d/Kova.app";
  const std::string origin = (root / "Downloads/Kova.app").string();
  // Maps the randomised path that macOS runs a quarantined app from back to where the user put it.
  // The refusal below is stored under that original path, since the randomised one may differ at
  // the next launch.
  context.translocation_origin = [&](const std::string&) { return std::optional(origin); };
  EXPECT_FALSE(app_mover::move_if_needed(context));
  EXPECT_EQ(defaults.string(kDeclinedPathKey), origin);

  // Without this the refusal just stored for the original would suppress the second prompt.
  defaults.values.clear();
  prompts.answer = true;
  EXPECT_TRUE(app_mover::move_if_needed(context));
  EXPECT_TRUE(fs::exists(apps / "Kova.app/Contents/MacOS/kova"));
  EXPECT_FALSE(fs::exists(origin));

  // A lookup that finds nothing: the translocated path itself is the place.
  context.translocation_origin = [](const std::string&) { return std::optional<std::string>(); };
  prompts.answer = false;
  EXPECT_FALSE(app_mover::move_if_needed(context));
  EXPECT_EQ(defaults.string(kDeclinedPathKey), context.bundle_path);
}

TEST_F(MoverFixture, ConsentTrashesTheOlderCopyMovesClearsQuarantineAndRelaunches) {
  put_byte(apps / "Kova.app/Contents/MacOS/kova", 'o');
  prompts.answer = true;
  EXPECT_TRUE(app_mover::move_if_needed(context));
  const std::string dest = (apps / "Kova.app").string();
  EXPECT_EQ(first_byte(apps / "Kova.app/Contents/MacOS/kova"), 'n');
  EXPECT_EQ(first_byte(root / "Trash/1-Kova.app/Contents/MacOS/kova"), 'o');
  EXPECT_FALSE(fs::exists(root / "Downloads/Kova.app"));
  // Skips the activate and ask lines, which another test already compares. What is left fixes the
  // order: the old copy goes to the trash, the quarantine mark is cleared, and only then is the
  // new copy opened and this one ended.
  const std::vector<std::string> tail(journal.lines.begin() + 2, journal.lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"trash " + dest, "run /usr/bin/xattr -dr com.apple.quarantine " + dest,
                                            "open app " + dest, "terminate"}));
  // Nothing is left under a temporary name.
  EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);
}

TEST_F(MoverFixture, RelaunchFailureIsLoggedAndTheAppStillQuits) {
  prompts.answer = true;
  // The fake refuses by path. No older copy is installed here, so nothing needs trashing and the
  // refusal hits the opening of the moved app.
  workspace.fail.insert((apps / "Kova.app").string());
  ::testing::internal::CaptureStderr();
  // Still true: the bundle has already left its old place, so a failed relaunch is logged and does
  // not keep the old process alive.
  EXPECT_TRUE(app_mover::move_if_needed(context));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("relaunch failed: open app refused"), std::string::npos) << err;
  EXPECT_EQ(journal.lines.back(), "terminate");
}

TEST_F(MoverFixture, OlderCopyThatCannotBeTrashedStaysAndSoDoesTheSource) {
  put_byte(apps / "Kova.app/Contents/MacOS/kova", 'o');
  // The same refusal as in the relaunch test, but here an older copy exists, so it strikes
  // earlier, when that copy is to be trashed.
  workspace.fail.insert((apps / "Kova.app").string());
  prompts.answer = true;
  ::testing::internal::CaptureStderr();
  // False keeps the app running from its old place. The last journal line is the advice to the
  // user, with no terminate after it.
  EXPECT_FALSE(app_mover::move_if_needed(context));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("move failed: trash refused"), std::string::npos) << err;
  EXPECT_EQ(journal.lines.back(),
            "tell Couldn\u2019t move Orvane Kova Host | Drag it to the Applications folder in Finder, then open it "
            "from there.");
  EXPECT_EQ(first_byte(apps / "Kova.app/Contents/MacOS/kova"), 'o');
  EXPECT_EQ(first_byte(root / "Downloads/Kova.app/Contents/MacOS/kova"), 'n');
  // The one entry left is the old copy, so the new bundle's temporary name has been cleared away
  // after the failure.
  EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);
  EXPECT_EQ(defaults.string(kDeclinedPathKey), std::nullopt);  // asked again next time
}

// Across file systems the move becomes a copy; when the copy fails too, the
// installed copy is still there (it is trashed only once the new one is in
// place under a temporary name).
TEST_F(MoverFixture, CopyAcrossFileSystemsAndADoubleFailureLeavesTheOldCopy) {
  const fs::path other_fs = "/dev/shm";
  struct stat a {}, b {};
  // A rename works only within one file system, so the test needs two. Equal device numbers, or a
  // path that can't be read, mean there is no such pair and the test is skipped.
  if (::stat(other_fs.c_str(), &a) != 0 || ::stat(root.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system to move across";
  }
  const fs::path src = other_fs / fmt::format("kova-mover-{}", ::getpid()) / "Kova.app";
  put_byte(src / "Contents/MacOS/kova", 'n');
  put_byte(apps / "Kova.app/Contents/MacOS/kova", 'o');
  // The pipe makes the second way fail as well: the rename can't cross devices, and the copy stops
  // at a file that is neither regular, a folder nor a link.
  ASSERT_EQ(::mkfifo((src / "Contents/pipe").c_str(), 0600), 0);  // a file the copy refuses

  EXPECT_FALSE(app_mover::move_bundle(src.string(), (apps / "Kova.app").string(), workspace, tools, std::nullopt));
  EXPECT_EQ(first_byte(apps / "Kova.app/Contents/MacOS/kova"), 'o');
  EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);

  // With the pipe gone the same call succeeds by copying, which shows that the failed attempt left
  // nothing behind that blocks a retry.
  fs::remove(src / "Contents/pipe");
  EXPECT_TRUE(app_mover::move_bundle(src.string(), (apps / "Kova.app").string(), workspace, tools, std::nullopt));
  EXPECT_EQ(first_byte(apps / "Kova.app/Contents/MacOS/kova"), 'n');
  EXPECT_TRUE(fs::exists(src));  // a copy leaves the source where it was
  // This folder lies outside the fixture's root, so the destructor would not remove it.
  fs::remove_all(src.parent_path());
}

TEST(AppName, DisplayNameThenNameThenAFallback) {
  EXPECT_EQ(app_mover::app_name("Shown", "Name"), "Shown");
  EXPECT_EQ(app_mover::app_name(std::nullopt, "Name"), "Name");
  EXPECT_EQ(app_mover::app_name(std::nullopt, std::nullopt), "The app");
}

}  // namespace
}  // namespace kova_host_kit
