// The browser opener with a recording stand-in for xdg-open first on PATH: the URL arrives as one
// argument whatever it holds, no shell reads it, and a missing opener is no failure.
#include "platform/browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "common/environment.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;

class BrowserOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = common::env::get("PATH");
    const fs::path script = bin_ / platform::detail::browser_opener();
    // Records its argument count and each argument on a line; a shell reading the URL would
    // have run the command substitution and created "pwned".
    testing_support::write_file(
        script, "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > \"" +
                    (bin_ / "seen.tmp").string() + "\"\nmv \"" + (bin_ / "seen.tmp").string() +
                    "\" \"" + (bin_ / "seen").string() + "\"\n");
    ::chmod(script.c_str(), 0755);
  }
  void TearDown() override {
    if (old_path_) common::env::set("PATH", *old_path_);
  }

  // Waits until the stand-in has written its record.
  std::string recorded() {
    for (int i = 0; i < 200 && !fs::exists(bin_ / "seen"); ++i) std::this_thread::sleep_for(25ms);
    return read_file(bin_ / "seen");
  }

  TempDir bin_;
  std::optional<std::string> old_path_;
};

TEST_F(BrowserOpener, PassesTheUrlAsOneArgumentWithoutAShell) {
  common::env::set("PATH", bin_.path().string() + ":" + old_path_.value_or("/usr/bin:/bin"));
  const std::string url = "https://dash.example/auth/device?code=ab&x=1;touch " +
                          (bin_ / "pwned").string() + " $(touch " + (bin_ / "pwned").string() +
                          ") `id` 'q' \"d\"";
  platform::open_in_browser(url);
  EXPECT_EQ(recorded(), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(bin_ / "pwned"));
}

TEST_F(BrowserOpener, MissingOpenerIsNoFailure) {
  TempDir empty;
  common::env::set("PATH", empty.path().string());
  platform::open_in_browser("https://dash.example/");  // returns, throws nothing
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(bin_ / "seen"));
}

}  // namespace
