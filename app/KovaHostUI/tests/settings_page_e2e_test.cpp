// The settings page against the real daemon in development mode, run as
// root (a root client needs no administrator proof): a saved change reaches
// host.toml and the daemon's next snapshot.
#include <unistd.h>

#include <gtest/gtest.h>

#include <QtCore/QSettings>
#include <QtWidgets/QAbstractButton>
#include <fstream>
#include <sstream>

#include "e2e_support.hpp"
#include "fake_defaults.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_kit/setup_guide.hpp"
#include "kova_host_ui/settings_page.hpp"
#include "qt_loop.hpp"

namespace {

namespace lv1 = kova::local::v1;
using kova_host_kit::HostModel;
using namespace kova_e2e;

TEST(SettingsPageE2e, ASavedChangeReachesTheDaemonAndItsFile) {
  NEED(kHostd);
  if (::geteuid() != 0) GTEST_SKIP() << "saving without an administrator prompt needs root";
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  fs::create_directories(data);
  const fs::path socket = tmp.path() / "control.sock";
  // The data, the binaries and the socket all lie in the temporary directory, so a host installed
  // on the machine is not touched.
  Process hostd({kHostd.string(), "--dev", "--no-lan", "--data-dir", data.string(), "--bin-dir",
                 (tmp.path() / "bin").string(), "--local-api", socket.string()});

  QSettings store(QString::fromStdString((tmp.path() / "prefs.ini").string()), QSettings::IniFormat);
  auto clock = kova_host_kit::platform::make_continuous_clock();
  auto uptime = kova_host_kit::platform::make_uptime_clock();
  auto model = HostModel::for_socket(socket.string(), "e2e", store, *clock, *uptime);
  model->start();
  ASSERT_TRUE(kova_host_kit::testing::run_until(
      [&] { return model->connection().kind == HostModel::Connection::Kind::connected; }, kStartLimit))
      << hostd.output();
  // The connection can be up before the first settings arrive. Zero is the field's unset value, so
  // this waits for a real one before the page takes its draft.
  kova_host_kit::testing::run_until([&] { return model->settings().max_viewers() != 0; });

  kova_host_kit::fakes::FakeDefaults defaults;
  kova_host_kit::SetupGuide guide(defaults);
  kova_host_ui::SettingsPage page(*model, guide, {});
  page.show();
  const std::uint32_t before = page.draft().max_viewers();
  // Picks a neighbouring value, so that one step always changes something: 3 becomes 4, while 8
  // goes down to 7.
  const std::uint32_t wanted = before == 8 ? 7 : before + 1;
  if (wanted > before) {
    page.viewers_stepper()->step_up();
  } else {
    page.viewers_stepper()->step_down();
  }
  page.save_button()->click();
  // The save runs on the event loop, so the model and the file are read only once it has ended.
  ASSERT_TRUE(kova_host_kit::testing::run_until([&] { return !page.saving(); }, 20s)) << hostd.output();
  EXPECT_FALSE(model->last_error()) << *model->last_error();
  EXPECT_TRUE(page.note().has_value());
  EXPECT_EQ(model->settings().max_viewers(), wanted);  // the daemon's snapshot after the save

  std::ifstream file(data / "host.toml");
  std::stringstream text;
  text << file.rdbuf();
  // Reading the file shows that the value was written to disk and not only held in the daemon's
  // memory.
  EXPECT_NE(text.str().find("max_viewers = " + std::to_string(wanted)), std::string::npos) << text.str();

  // The client stops first, so the daemon's exit does not reach it as a lost connection.
  model->stop();
  hostd.signal(SIGTERM);
  // An unhandled SIGTERM would end the process by signal, so status 0 means that the daemon shut
  // itself down in order.
  EXPECT_EQ(hostd.wait_exit(kStopLimit), 0) << hostd.output();
}

}  // namespace
