// The tray's pieces that need no desktop: the status label, the fallback icon drawn through the
// run-time loaded image library, the icon lookup, detection without a display, and the promise
// that the agent binary links no desktop library.
#include "agent/tray/tray.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::Rgba;

const Rgba CYAN{0, 212, 255, 255};
const Rgba WHITE{255, 255, 255, 255};

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TrayLabels, StatusFollowsTheDeviceTokenAndMonitorsTheCount) {
  agent::AgentConfig config;
  EXPECT_EQ(agent::tray::status_label(config), "Status: Not Activated");
  config.device_token = "tok";
  EXPECT_EQ(agent::tray::status_label(config), "Status: Protected");
  EXPECT_EQ(agent::tray::monitors_label(5), "Monitors: 5 active");
  EXPECT_EQ(agent::tray::monitors_label(1), "Monitors: 1 active");
}

class FallbackIcon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::raster_images_available()) GTEST_SKIP() << "cairo (libcairo.so.2) not installed";
  }
};

TEST_F(FallbackIcon, IsACyanSquareWithAOnePixelWhiteHexagonOutline) {
  auto icon = agent::tray::make_fallback_icon();
  ASSERT_TRUE(icon);
  ASSERT_EQ(icon->width, 64);
  ASSERT_EQ(icon->height, 64);
  struct Case {
    int x, y;
    Rgba expected;
  };
  const Case cases[] = {// corners and centre: the background and the fill are the same cyan
                        {0, 0, CYAN},
                        {63, 0, CYAN},
                        {0, 63, CYAN},
                        {63, 63, CYAN},
                        {32, 32, CYAN},
                        // the six vertices carry the outline
                        {32, 4, WHITE},
                        {58, 16, WHITE},
                        {54, 44, WHITE},
                        {32, 60, WHITE},
                        {10, 44, WHITE},
                        {6, 16, WHITE},
                        // the near-vertical edges halfway down, and one pixel either side of them
                        {8, 30, WHITE},
                        {7, 30, CYAN},
                        {9, 30, CYAN},
                        {56, 30, WHITE},
                        {55, 30, CYAN},
                        {57, 30, CYAN},
                        // just outside and inside the top and bottom vertices
                        {32, 3, CYAN},
                        {32, 7, CYAN},
                        {32, 61, CYAN},
                        {32, 57, CYAN}};
  for (const auto& c : cases) {
    SCOPED_TRACE("pixel " + std::to_string(c.x) + "," + std::to_string(c.y));
    const Rgba p = icon->at(c.x, c.y);
    EXPECT_EQ(p, c.expected) << int(p.r) << " " << int(p.g) << " " << int(p.b) << " " << int(p.a);
  }
  // One pixel wide: every pixel is either cyan or white, and the white ones are a thin line.
  int white = 0;
  for (const auto& p : icon->pixels) {
    ASSERT_TRUE(p == CYAN || p == WHITE);
    white += p == WHITE;
  }
  EXPECT_GT(white, 150);
  EXPECT_LT(white, 260);
}

TEST_F(FallbackIcon, SavesAsPngAndReadsBackTheSamePixels) {
  testing_support::TempDir dir;
  auto icon = agent::tray::make_fallback_icon();
  ASSERT_TRUE(icon);
  ASSERT_TRUE(platform::save_png(*icon, dir / "icon.png"));
  EXPECT_EQ(read_bytes(dir / "icon.png").substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto back = platform::load_png(dir / "icon.png");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels, icon->pixels);
  EXPECT_FALSE(platform::save_png(*icon, dir / "missing-dir" / "icon.png"));
  EXPECT_FALSE(platform::load_png(dir / "nothing.png"));
}

TEST_F(FallbackIcon, CommittedAssetIsTheFallbackDesign) {
  auto asset = platform::load_png(fs::path(HALVEX_SOURCE_DIR) / "assets/icon-64.png");
  ASSERT_TRUE(asset) << "assets/icon-64.png missing or unreadable";
  auto icon = agent::tray::make_fallback_icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(asset->pixels, icon->pixels);
}

TEST(TrayIconLookup, InstalledIconFirstThenACopyOfTheSourceTreeIcon) {
  const fs::path installed = agent::CONFIG_DIR() / "icon.png";
  std::error_code ec;
  fs::remove(installed, ec);

  // The test program sits inside the checkout, so the source tree's icon is found and copied.
  auto found = agent::tray::get_tray_icon_path();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, installed);
  EXPECT_EQ(read_bytes(installed), read_bytes(fs::path(HALVEX_SOURCE_DIR) / "assets/icon-64.png"));

  // An installed icon of the user's own is used as it is.
  testing_support::write_file(installed, "own icon");
  EXPECT_EQ(agent::tray::get_tray_icon_path(), installed);
  EXPECT_EQ(read_bytes(installed), "own icon");
  fs::remove(installed, ec);
}

TEST(TrayDetection, NoDisplayMeansNoTrayWithOneDebugLineAndNoWarning) {
  testing_support::ScopedEnv display("DISPLAY", std::nullopt);
  testing_support::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  halvex_test::LogCapture capture;
  EXPECT_FALSE(agent::tray::has_tray_support());
  auto records = capture.records_of("halvex.tray");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, common::logging::Level::DEBUG);
  EXPECT_NE(records[0].message.find("no desktop session"), std::string::npos);
}

TEST(TrayBinary, LinksNoDesktopLibrary) {
  std::FILE* pipe =
      ::popen(("readelf -d '" + std::string(HALVEX_AGENT_BINARY) + "' 2>&1").c_str(), "r");
  ASSERT_TRUE(pipe);
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status != 0 || out.find("NEEDED") == std::string::npos) {
    GTEST_SKIP() << "readelf not usable here: " << out;
  }
  for (const char* lib :
       {"libgtk", "libgdk", "appindicator", "libcairo", "libglib", "libgobject"}) {
    SCOPED_TRACE(lib);
    EXPECT_EQ(out.find(lib), std::string::npos) << out;
  }
}

}  // namespace
