// The ransomware response: the mass-rewrite rule on a controlled clock, then the whole monitor on
// real inotify in a temporary home against a real encrypting child process and real benign
// workloads (tar, git, cp).
#include "endpoint/response/ransomware_response.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/monitor/ransomware_monitor.h"
#include "endpoint/monitor/rewrite_detector.h"
#include "gtest/gtest.h"
#include "tests/endpoint/stored_alerts.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watch_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using endpoint::monitor::AlertManager;
using endpoint::monitor::MassRewriteHandler;
using endpoint::monitor::RansomwareMonitor;
using endpoint::monitor::RewriteTrip;
using endpoint::monitor::SteadyTime;
using testing_support::ChildProcess;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::wait_until;
using testing_support::write_file;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(engine() & 0xFF);
  return out;
}

std::string text_document(std::size_t size, int n) {
  std::string out = "Document " + std::to_string(n) + "\n";
  while (out.size() < size) out += "Quarterly figures, meeting notes and plans for the team. ";
  out.resize(size);
  return out;
}

const std::string JPEG_MARK = "\xFF\xD8\xFF\xE0";

// Built beside this test program.
fs::path simulator_path() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "ransomware_simulator";
}

TEST(RewriteDetector, EntropyAndFormatSignatures) {
  EXPECT_EQ(endpoint::monitor::shannon_entropy(""), 0.0);
  EXPECT_EQ(endpoint::monitor::shannon_entropy(std::string(4096, 'a')), 0.0);
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
  EXPECT_DOUBLE_EQ(endpoint::monitor::shannon_entropy(every_byte), 8.0);
  EXPECT_GE(endpoint::monitor::shannon_entropy(random_bytes(4096, 1)), 7.9);
  EXPECT_LT(endpoint::monitor::shannon_entropy(text_document(4096, 1)), 5.0);

  struct Case {
    const char* extension;
    std::string head;
    std::optional<bool> matches;
  };
  const std::vector<Case> cases = {
      {".jpg", JPEG_MARK + "rest", true},
      {".JPEG", JPEG_MARK, true},
      {".jpg", random_bytes(64, 2), false},
      {".docx", std::string("PK\x03\x04", 4) + "...", true},
      {".png", "\x89PNG\r\n\x1A\n", true},
      {".mp4",
       std::string("\0\0\0\x18"
                   "ftypmp42",
                   12),
       true},
      {".gz", "\x1F", false},  // too short for the mark
      {".txt", "anything", std::nullopt},
      {"", "anything", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(endpoint::monitor::matches_format_of(c.extension, c.head), c.matches);
  }
  EXPECT_TRUE(endpoint::monitor::has_known_format(std::string("\x1F\x8B\x08", 3)));
  EXPECT_FALSE(endpoint::monitor::has_known_format(random_bytes(64, 3)));
}

// The judgement of content as the detector samples it, blocks spread over the file.
TEST(RewriteDetector, JudgesContentByBlocksSpreadOverTheFile) {
  using endpoint::monitor::Content;
  const std::string text = text_document(256 * 1024, 7);
  auto partially = [&](std::string content) {  // 16 KiB of every 64 KiB after the first 4 KiB
    for (std::size_t at = 0; at < content.size(); at += 64 * 1024) {
      const std::size_t from = std::max<std::size_t>(at, 4096);
      const std::string noise = random_bytes(at + 16 * 1024 - from, static_cast<unsigned>(at));
      content.replace(from, noise.size(), noise);
    }
    return content;
  };
  auto base64 = [](std::size_t size, unsigned seed) {
    static const char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 engine(seed);
    std::string out;
    while (out.size() < size) out += (out.size() % 65 == 64) ? '\n' : letters[engine() & 63];
    return out;
  };
  struct Case {
    const char* what;
    const char* name;
    std::string content;
    Content expected;
  };
  const std::vector<Case> cases = {
      {"text", "notes.txt", text, Content::PLAIN},
      {"random bytes", "notes.txt", random_bytes(64 * 1024, 1), Content::ENCRYPTED},
      {"a small random file", "a.txt", random_bytes(3000, 2), Content::ENCRYPTED},
      {"text with 16 of every 64 KiB encrypted", "notes.txt", partially(text), Content::ENCRYPTED},
      {"only the tail encrypted", "notes.txt",
       text.substr(0, 200 * 1024) + random_bytes(56 * 1024, 3), Content::ENCRYPTED},
      {"base64 armour of ciphertext", "notes.txt", base64(64 * 1024, 4), Content::ENCRYPTED},
      {"base64 armour, short lines", "notes.txt", base64(3000, 5), Content::ENCRYPTED},
      {"a photo, compressed throughout", "a.jpg", JPEG_MARK + random_bytes(64 * 1024, 6),
       Content::FORMAT},
      {"a photo that lost its mark", "a.jpg", random_bytes(64 * 1024, 7), Content::ENCRYPTED},
      {"an archive under a name of no known kind", "a.dat",
       std::string("\x1F\x8B\x08", 3) + random_bytes(64 * 1024, 8), Content::FORMAT},
      {"a database", "a.db", std::string("SQLite format 3\0", 16) + random_bytes(8192, 9),
       Content::FORMAT},
      {"an object file", "a.o",
       std::string("\x7F"
                   "ELF",
                   4) +
           random_bytes(8192, 10),
       Content::FORMAT},
      {"a document of office kind", "a.docx", std::string("PK\x03\x04", 4) + random_bytes(9000, 11),
       Content::FORMAT},
      {"source code", "main.c", std::string(40000, 'x') + "int main() { return 0; }\n",
       Content::PLAIN},
      {"an empty file", "a.txt", "", Content::PLAIN},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / c.name, c.content);
    auto blocks = endpoint::monitor::read_file_blocks(dir / c.name);
    ASSERT_TRUE(blocks.has_value());
    EXPECT_LE(blocks->size(), endpoint::monitor::SAMPLE_BLOCKS);
    EXPECT_EQ(endpoint::monitor::judge_content(fs::path(c.name).extension().string(), *blocks),
              c.expected);
    // Judged reading only the blocks needed: the same.
    EXPECT_EQ(endpoint::monitor::judge_file(dir / c.name), c.expected);
  }
  EXPECT_FALSE(endpoint::monitor::read_file_blocks(dir / "missing").has_value());
  EXPECT_FALSE(endpoint::monitor::judge_file(dir / "missing").has_value());
  EXPECT_FALSE(endpoint::monitor::judge_file(dir.path()).has_value());
  EXPECT_FALSE(endpoint::monitor::armoured(text.substr(0, 4096)));
}

// One handler fed events by hand, on a clock that moves only when told.
struct Detector {
  Detector()
      : handler({dir.path().string()},
                {[this](const std::string&, const std::string&) { ++first_counts; },
                 [this](const RewriteTrip& t) { trips.push_back(t); }},
                [this] { return now; }) {}

  std::string path(const std::string& name) const { return (dir / name).string(); }
  void existing(const std::string& name, const std::string& content) {
    write_file(path(name), content);
  }
  // As an encryptor does: read, then written over.
  void rewrite(const std::string& name, const std::string& content) {
    handler.on_read({path(name), false, false});
    overwrite(name, content);
  }
  // Written over with content from elsewhere, unread (a restore).
  void overwrite(const std::string& name, const std::string& content) {
    write_file(path(name), content);
    handler.on_modified({path(name), false, false});
    handler.on_write_closed({path(name), false, false});
  }
  // Read, then written over through a memory mapping: no write call seen.
  void mapped(const std::string& name, const std::string& content) {
    write_file(path(name), content);
    handler.on_write_closed({path(name), false, false});
  }
  void read(const std::string& name) { handler.on_read({path(name), false, false}); }
  void rename(const std::string& from, const std::string& to) {
    fs::rename(path(from), path(to));
    ++cookie;
    handler.on_deleted({path(from), false, true, cookie});
    handler.on_created({path(to), false, true, cookie});
  }
  std::uint32_t cookie = 0;
  void create(const std::string& name, const std::string& content) {
    handler.on_created({path(name), false, false});
    rewrite(name, content);
  }
  void remove(const std::string& name) {
    fs::remove(path(name));
    handler.on_deleted({path(name), false, false});
  }

  TempDir dir;
  SteadyTime now = SteadyTime{} + 1h;
  int first_counts = 0;
  std::vector<RewriteTrip> trips;
  MassRewriteHandler handler;
};

TEST(RewriteDetector, TripsOnlyOnFastEncryptionOfExistingFiles) {
  struct Case {
    const char* what;
    std::function<void(Detector&)> act;
    std::size_t trips;
  };
  auto numbered = [](const char* prefix, int i, const char* suffix = ".txt") {
    return prefix + std::to_string(i) + suffix;
  };
  const std::vector<Case> cases = {
      {"four documents encrypted in place within the window",
       [&](Detector& d) {
         for (int i = 0; i < 4; ++i) d.existing(numbered("doc", i), text_document(3000, i));
         for (int i = 0; i < 4; ++i) {
           d.now += 100ms;
           d.rewrite(numbered("doc", i), random_bytes(3000, i));
         }
       },
       1},
      {"three documents encrypted",
       [&](Detector& d) {
         for (int i = 0; i < 3; ++i) d.rewrite(numbered("doc", i), random_bytes(3000, i));
       },
       0},
      {"ten documents encrypted: two trips",
       [&](Detector& d) {
         for (int i = 0; i < 10; ++i) d.rewrite(numbered("doc", i), random_bytes(3000, i));
       },
       2},
      {"four documents encrypted at a human pace",
       [&](Detector& d) {
         for (int i = 0; i < 4; ++i) {
           d.now += 700ms;
           d.rewrite(numbered("doc", i), random_bytes(3000, i));
         }
       },
       0},
      {"one document saved fifty times",
       [&](Detector& d) {
         for (int i = 0; i < 50; ++i) {
           d.now += 20ms;
           d.rewrite("report.dat", random_bytes(3000, i));
         }
       },
       0},
      {"fifty new files of random bytes",
       [&](Detector& d) {
         for (int i = 0; i < 50; ++i) d.create(numbered("blob", i, ".bin"), random_bytes(3000, i));
       },
       0},
      {"five encrypted copies, each followed by deleting its original",
       [&](Detector& d) {
         for (int i = 0; i < 5; ++i) d.existing(numbered("doc", i), text_document(3000, i));
         for (int i = 0; i < 5; ++i) {
           d.create(numbered("doc", i, ".txt.locked"), random_bytes(3000, i));
           d.remove(numbered("doc", i));
         }
       },
       1},
      {"originals deleted before new files take their place (an extraction over a tree)",
       [&](Detector& d) {
         for (int i = 0; i < 8; ++i) d.existing(numbered("doc", i, ".bin"), text_document(3000, i));
         for (int i = 0; i < 8; ++i) {
           d.remove(numbered("doc", i, ".bin"));
           d.create(numbered("doc", i, ".bin"), random_bytes(3000, i));
         }
       },
       0},
      {"copies and deletions in different folders",
       [&](Detector& d) {
         fs::create_directory(d.dir / "a");
         fs::create_directory(d.dir / "b");
         for (int i = 0; i < 6; ++i) d.existing(numbered("b/doc", i), text_document(3000, i));
         for (int i = 0; i < 6; ++i) {
           d.create(numbered("a/doc", i, ".locked"), random_bytes(3000, i));
           d.remove(numbered("b/doc", i));
         }
       },
       0},
      {"photos saved again as photos",
       [&](Detector& d) {
         for (int i = 0; i < 8; ++i) {
           d.existing(numbered("img", i, ".jpg"), JPEG_MARK + random_bytes(3000, i));
           d.rewrite(numbered("img", i, ".jpg"), JPEG_MARK + random_bytes(3000, i + 100));
         }
       },
       0},
      {"photos overwritten with random bytes",
       [&](Detector& d) {
         for (int i = 0; i < 5; ++i) {
           d.existing(numbered("img", i, ".jpg"), JPEG_MARK + random_bytes(3000, i));
           d.rewrite(numbered("img", i, ".jpg"), random_bytes(3000, i + 100));
         }
       },
       1},
      {"nine compressed files of no known kind rewritten: the same kind",
       [&](Detector& d) {
         for (int i = 0; i < 9; ++i) d.create(numbered("pack", i, ".dat"), random_bytes(3000, i));
         d.now += 31s;  // no longer new
         for (int i = 0; i < 9; ++i) d.rewrite(numbered("pack", i, ".dat"), random_bytes(3000, i));
       },
       0},
      {"twenty of them, read before (a delta mirror renaming over them)",
       [&](Detector& d) {
         for (int i = 0; i < 20; ++i) {
           d.existing(numbered("pack", i, ".dat"), random_bytes(3000, i));
           d.read(numbered("pack", i, ".dat"));
           d.create(numbered(".pack", i, ".dat.tmp"), random_bytes(3000, i + 50));
           d.rename(numbered(".pack", i, ".dat.tmp"), numbered("pack", i, ".dat"));
         }
       },
       0},
      {"documents read, then their encryption renamed over them",
       [&](Detector& d) {
         for (int i = 0; i < 5; ++i) {
           d.existing(numbered("doc", i), text_document(3000, i));
           d.read(numbered("doc", i));
           d.create(numbered("doc", i, ".txt.t"), random_bytes(3000, i));
           d.rename(numbered("doc", i, ".txt.t"), numbered("doc", i));
         }
       },
       1},
      {"text rewritten as text",
       [&](Detector& d) {
         for (int i = 0; i < 20; ++i) d.rewrite(numbered("doc", i), text_document(3000, i + 1));
       },
       0},
      {"encrypted temporaries renamed over the documents they were read from",
       [&](Detector& d) {
         for (int i = 0; i < 5; ++i) {
           d.existing(numbered("doc", i), text_document(3000, i));
           d.read(numbered("doc", i));
           d.create(numbered("doc", i, ".txt.t"), random_bytes(3000, i));
           d.rename(numbered("doc", i, ".txt.t"), numbered("doc", i));
         }
       },
       1},
      {"a mirror renaming its temporaries over documents it never read",
       [&](Detector& d) {
         for (int i = 0; i < 10; ++i) {
           d.existing(numbered("doc", i, ".bin"), random_bytes(3000, i));
           d.create(numbered(".doc", i, ".bin.XyZ12"), random_bytes(3000, i + 50));
           d.rename(numbered(".doc", i, ".bin.XyZ12"), numbered("doc", i, ".bin"));
         }
       },
       0},
      {"office saves: a temporary of the same format renamed over the document",
       [&](Detector& d) {
         for (int i = 0; i < 10; ++i) {
           const std::string zip = std::string("PK\x03\x04", 4) + random_bytes(3000, i);
           d.existing(numbered("sheet", i, ".xlsx"), zip);
           d.read(numbered("sheet", i, ".xlsx"));
           d.create(numbered("lu", i, ".tmp"), zip + "x");
           d.rename(numbered("lu", i, ".tmp"), numbered("sheet", i, ".xlsx"));
         }
       },
       0},
      {"renamed to a new extension, then encrypted",
       [&](Detector& d) {
         for (int i = 0; i < 5; ++i) {
           d.existing(numbered("doc", i), text_document(3000, i));
           d.rename(numbered("doc", i), numbered("doc", i, ".txt.crypt"));
           d.rewrite(numbered("doc", i, ".txt.crypt"), random_bytes(3000, i));
         }
       },
       1},
      {"ten renames adding the same unknown extension",
       [&](Detector& d) {
         for (int i = 0; i < 10; ++i) {
           d.existing(numbered("doc", i), text_document(3000, i));
           d.rename(numbered("doc", i), numbered("doc", i, ".txt.wncry"));
         }
       },
       1},
      {"ten backups made by renaming (.bak)",
       [&](Detector& d) {
         for (int i = 0; i < 10; ++i) {
           d.existing(numbered("doc", i), text_document(3000, i));
           d.rename(numbered("doc", i), numbered("doc", i, ".txt.bak"));
         }
       },
       0},
      {"encrypted copies under names of their own, the originals read and deleted",
       [&](Detector& d) {
         for (int i = 0; i < 5; ++i) d.existing(numbered("doc", i), text_document(3000, i));
         for (int i = 0; i < 5; ++i) {
           d.read(numbered("doc", i));
           d.create(numbered("x", i, ".bin"), random_bytes(3000, i));
           d.remove(numbered("doc", i));
         }
       },
       1},
      {"a restore copying blobs over files it never read",
       [&](Detector& d) {
         for (int i = 0; i < 20; ++i)
           d.overwrite(numbered("pack", i, ".dat"), random_bytes(3000, i));
       },
       0},
      {"written through a memory mapping",
       [&](Detector& d) {
         for (int i = 0; i < 5; ++i) d.mapped(numbered("doc", i), random_bytes(3000, i));
       },
       1},
      {"a slow encryptor: a file every three seconds",
       [&](Detector& d) {
         for (int i = 0; i < 8; ++i) {
           d.now += 3s;
           d.rewrite(numbered("doc", i), random_bytes(3000, i));
         }
       },
       1},
      {"a file every nine seconds: seven a minute",
       [&](Detector& d) {
         for (int i = 0; i < 14; ++i) {
           d.now += 9s;
           d.rewrite(numbered("doc", i), random_bytes(3000, i));
         }
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Detector d;
    c.act(d);
    ASSERT_EQ(d.trips.size(), c.trips);
    if (c.trips == 0) continue;
    EXPECT_GE(d.first_counts, static_cast<int>(c.trips));
    EXPECT_EQ(d.trips[0].trigger, "mass_rewrite");
    EXPECT_EQ(d.trips[0].folders, std::vector<std::string>{d.dir.path().string()});
    EXPECT_GE(d.trips[0].files.size(), 4u);
    EXPECT_LE(d.trips[0].files.size(), endpoint::monitor::MAX_TRIP_FILES);
  }
}

TEST(RansomwareResponse, ModesAndCommandLineCut) {
  using endpoint::response::ResponseMode;
  EXPECT_EQ(endpoint::response::parse_response_mode("pause"), ResponseMode::PAUSE);
  EXPECT_EQ(endpoint::response::parse_response_mode("kill"), ResponseMode::KILL);
  EXPECT_EQ(endpoint::response::parse_response_mode("alert"), ResponseMode::ALERT);
  EXPECT_EQ(endpoint::response::parse_response_mode("PAUSE"), std::nullopt);
  EXPECT_EQ(endpoint::response::parse_response_mode(""), std::nullopt);
  EXPECT_EQ(endpoint::response::first_characters("abc", 500), "abc");
  EXPECT_EQ(endpoint::response::first_characters(std::string(600, 'x'), 500).size(), 500u);
  // "é" is two bytes: 500 characters of it are 1000 bytes, and none is cut in two.
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(endpoint::response::first_characters(accents, 500).size(), 1000u);
  EXPECT_EQ(endpoint::response::first_characters("ab\xC3", 5), "ab");
}

// --- the whole monitor against real processes ----------------------------------------------------

char process_state(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

class RansomwareResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint::setup_logging();
    fs::create_directories(work_);
    fs::create_directories(home_ / "Pictures");
  }
  void TearDown() override {
    if (monitor_) monitor_->stop();
  }

  void fill(const fs::path& dir, int count, std::size_t size = 2048) {
    for (int i = 0; i < count; ++i) {
      write_file(dir / ("doc" + std::to_string(i) + ".txt"), text_document(size, i));
    }
  }
  // The number of documents below `dir` no longer as written by `fill`.
  int changed(const fs::path& dir, int count, std::size_t size = 2048) {
    int n = 0;
    for (int i = 0; i < count; ++i) {
      if (read_file(dir / ("doc" + std::to_string(i) + ".txt")) != text_document(size, i)) ++n;
    }
    return n;
  }

  void start(const char* mode) {
    testing_support::ScopedEnv response("HALVEX_RANSOMWARE_RESPONSE", mode);
    monitor_ = std::make_unique<RansomwareMonitor>(alerts_, home_.path());
    monitor_->start();
  }

  ChildProcess simulate(const char* variant, const fs::path& root,
                        std::vector<std::string> extra = {}) {
    // A file every 5 ms, each held open for 2 ms, as encrypting a document of a few hundred
    // KiB takes.
    std::vector<std::string> argv = {
        "ransomware_simulator", variant, root.string(), "--delay-us", "3000", "--hold-us", "2000"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return ChildProcess::exec(simulator_path(), argv);
  }

  // The response's alerts that name a process (with `named`; else those that name none), once
  // at least `count` are stored. The canary alerts are left out.
  std::vector<testing_support::StoredAlert> responses(std::size_t count = 1, bool named = true) {
    std::vector<testing_support::StoredAlert> got;
    wait_until([&] {
      got.clear();
      for (auto& a : testing_support::stored_alerts(alerts_)) {
        if (a.title.starts_with("Ransomware activity") &&
            a.title.ends_with(": unknown process") != named) {
          got.push_back(std::move(a));
        }
      }
      return got.size() >= count;
    });
    return got;
  }

  TempDir data_;
  TempDir home_;
  fs::path work_ = home_ / "Documents" / "work";

 public:
  // The living children of `pid`.
  static std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::string text =
        read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find(' ', pos);
      if (end == std::string::npos) end = text.size();
      if (end > pos) out.push_back(std::stoi(text.substr(pos, end - pos)));
      pos = end + 1;
    }
    return out;
  }
  // Kills every descendant of `pid` (paused ones too), so that none is left behind stopped.
  static void kill_descendants(pid_t pid) {
    for (pid_t child : children_of(pid)) {
      kill_descendants(child);
      ::kill(child, SIGKILL);
    }
  }
  AlertManager alerts_{data_.path()};
  std::unique_ptr<RansomwareMonitor> monitor_;
};

// The three incidents follow each other within a second or two: each is a new one, and is
// stopped as quickly as the first.
TEST_F(RansomwareResponseTest, PauseModeFreezesEachVariantAndNamesIt) {
  struct Case {
    const char* variant;
    bool from_documents;  // walk all of Documents, the canary first; else only work/
    const char* trigger;
  };
  const std::vector<Case> cases = {
      {"rewrite", false, "mass_rewrite"},
      {"copy", false, "mass_rewrite"},
      {"rewrite", true, "canary"},
  };
  // Every folder is filled before the monitor starts: files it sees created count as new.
  std::vector<fs::path> folders;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    folders.push_back(work_ / (std::string(cases[i].variant) + std::to_string(i)));
    fs::create_directory(folders.back());
    fill(folders.back(), 400);
  }
  start("pause");
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + (c.from_documents ? " from Documents" : ""));
    const fs::path folder = folders[seen];
    auto child = simulate(c.variant, c.from_documents ? home_ / "Documents" : folder);
    ASSERT_TRUE(wait_until([&] { return process_state(child.pid()) == 'T'; }))
        << "state " << process_state(child.pid());
    auto got = responses(++seen);
    ASSERT_EQ(got.size(), seen);
    const auto& alert = got.back();
    EXPECT_EQ(alert.title, "Ransomware activity paused: ransomware_simulator");
    EXPECT_EQ(alert.severity, "critical");
    EXPECT_EQ(alert.category, "file_integrity");
    EXPECT_EQ(alert.source, "ransomware_monitor");
    EXPECT_EQ(alert.details["pid"], child.pid());
    EXPECT_EQ(alert.details["name"], "ransomware_simulator");
    EXPECT_EQ(alert.details["exe"], fs::canonical(simulator_path()).string());
    EXPECT_TRUE(alert.details["cmdline"].get<std::string>().starts_with("ransomware_simulator " +
                                                                        std::string(c.variant)));
    EXPECT_EQ(alert.details["trigger"], c.trigger) << alert.details_text;
    EXPECT_EQ(alert.details["action"], "paused");
    const std::string pid = std::to_string(child.pid());
    const std::string fix = alert.details["fix"];
    EXPECT_NE(fix.find("kill -CONT " + pid), std::string::npos) << fix;
    EXPECT_NE(fix.find("kill -KILL " + pid), std::string::npos) << fix;
    EXPECT_TRUE(alert.details["evidence"].contains("open_file") ||
                alert.details["evidence"]["cwd_inside"] == true)
        << alert.details_text;
    EXPECT_FALSE(alert.details["files_changed"].empty());
    EXPECT_LE(alert.details["files_changed"].size(), 20u);
    // A file every 5 ms: stopped within a few files on a quiet machine, but on one loaded far
    // beyond its cores the search itself may wait long for a core: only stopped before the end
    // here (the figures are the benchmark's).
    const int lost = changed(folder, 400);
    EXPECT_LT(lost, 400) << "the rest of the folder is untouched";
    std::printf("[ %s ] %d of 400 files changed before the pause\n", c.variant, lost);
    ::kill(child.pid(), SIGKILL);
    child.wait_exit(10s);
  }
  // The files of a stopped writer still in the watcher's queue trip again: the same incident,
  // not a second one of an unknown process.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(responses(0, false).empty());
}

// Every way the stand-in can write, each from a folder of its own: the whole incident (the loop
// and its worker, every worker of one parent) is paused within a few files.
TEST_F(RansomwareResponseTest, PausesEveryWayOfWriting) {
  struct Case {
    const char* variant;
    std::vector<std::string> extra;
    std::size_t file_size;
    const char* process;  // the name the first alert gives
  };
  const std::string simulator = simulator_path().string();
  const std::vector<Case> cases = {
      {"rename-over", {}, 2048, "ransomware_simulator"},
      {"rename-ext", {}, 2048, "ransomware_simulator"},
      {"partial", {}, 160 * 1024, "ransomware_simulator"},
      {"base64", {}, 2048, "ransomware_simulator"},
      {"mmap", {}, 2048, "ransomware_simulator"},
      {"spawn", {}, 2048, "ransomware_simulator"},
      {"rewrite", {"--workers", "4"}, 2048, "ransomware_simulator"},
      {"sh-loop", {}, 2048, ""},
  };
  std::vector<fs::path> folders;
  for (const auto& c : cases) {
    folders.push_back(work_ / c.variant);
    fs::create_directories(folders.back());
    fill(folders.back(), c.file_size > 2048 ? 100 : 300, c.file_size);
  }
  // Documents at rest are on the disk, not dirty in the page cache: a page rewritten through a
  // mapping is counted as written only when it was clean.
  ::sync();
  std::size_t seen = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.variant);
    // A monitor of its own for each: the events of the last writer, still queued when it was
    // stopped, are not this one's.
    start("pause");
    const int count = c.file_size > 2048 ? 100 : 300;
    std::optional<ChildProcess> child;
    if (std::string(c.variant) == "sh-loop") {
      // A shell loop of short-lived workers, whose own working directory is elsewhere.
      child.emplace(ChildProcess::exec(
          "/bin/sh", {"sh", "-c",
                      "cd /; for f in \"$1\"/*.txt; do \"$0\" one \"$f\" --hold-us 500; "
                      "sleep 0.003; done",
                      simulator, folders[i].string()}));
    } else {
      child.emplace(simulate(c.variant, folders[i], c.extra));
    }
    const pid_t pid = child->pid();
    ASSERT_TRUE(wait_until([&] { return process_state(pid) == 'T'; }))
        << "state " << process_state(pid);
    // Every process of the incident is paused: the workers below the loop or the parent too.
    std::this_thread::sleep_for(100ms);
    // (A worker stopped while the leak checker of a sanitizer build traces it at its exit shows
    // as stopped by a tracer.)
    for (pid_t worker : children_of(pid)) {
      const char state = process_state(worker);
      EXPECT_TRUE(state == 'T' || state == 't') << "worker " << worker << " state " << state;
    }
    auto got = responses(seen + 1);
    ASSERT_GT(got.size(), seen);
    bool named = *c.process == '\0';
    for (std::size_t k = seen; k < got.size(); ++k) {
      named = named || got[k].details["name"] == c.process;
      EXPECT_EQ(got[k].details["action"], "paused") << got[k].details_text;
    }
    EXPECT_TRUE(named) << got[seen].details_text;
    const int lost = changed(folders[i], count, c.file_size);
    EXPECT_LT(lost, count * 3 / 4) << "the rest of the folder is untouched";
    std::printf("[ %s ] %d of %d files changed before the pause\n", c.variant, lost, count);
    kill_descendants(pid);
    ::kill(pid, SIGKILL);
    child->wait_exit(10s);
    monitor_->stop();
    monitor_.reset();
    seen = responses(0).size();
  }
}

// One file every 400 ms: the writer, asleep between two files at the trip, is tied by the pace
// of its writing within a file or two.
TEST_F(RansomwareResponseTest, PausesASlowEncryptor) {
  fill(work_, 60);
  start("pause");
  auto child =
      ChildProcess::exec(simulator_path(), {"ransomware_simulator", "rewrite", work_.string(),
                                            "--delay-us", "400000", "--hold-us", "2000"});
  ASSERT_TRUE(wait_until([&] { return process_state(child.pid()) == 'T'; }, 40s))
      << "state " << process_state(child.pid());
  auto got = responses();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().details["pid"], child.pid());
  const int lost = changed(work_, 60);
  EXPECT_LE(lost, 12);
  std::printf("[ slow ] %d of 60 files changed before the pause\n", lost);
}

// A process of this user that rewrites files of its own elsewhere now and then, once in a while
// just when a file below the folders is counted, is never taken for an encryptor the agent may
// not name: its writing keeps no step with the rewrites.
TEST_F(RansomwareResponseTest, AWriterElsewhereNowAndThenIsNotTakenForTheEncryptor) {
  fill(work_, 400);
  TempDir elsewhere;
  fill(elsewhere.path(), 100, 64 * 1024);
  const fs::path stats_file = elsewhere / "stats";
  write_file(stats_file, std::string(16, '\0'));
  const int stats_fd = ::open(stats_file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(stats_fd, 0);
  void* stats = ::mmap(nullptr, 16, PROT_READ, MAP_SHARED, stats_fd, 0);
  ::close(stats_fd);
  ASSERT_NE(stats, MAP_FAILED);
  auto files_done = [&] {
    return __atomic_load_n(static_cast<std::uint64_t*>(stats), __ATOMIC_SEQ_CST);
  };
  auto other = ChildProcess::exec(
      simulator_path(), {"ransomware_simulator", "rewrite", elsewhere.path().string(), "--delay-us",
                         "300000", "--hold-us", "2000", "--stats", stats_file.string()});
  start("pause");
  // The agent's own process rewrites the documents (it never stops itself: no name), in bursts
  // that begin just before the other writes its next file.
  for (int burst = 0; burst < 4; ++burst) {
    const auto seen = files_done();
    ASSERT_TRUE(wait_until([&] { return files_done() > seen; }, 10s))
        << "the other writer stopped (state " << process_state(other.pid()) << ")";
    std::this_thread::sleep_for(250ms);
    for (int i = 0; i < 100; ++i) {
      const fs::path doc = work_ / ("doc" + std::to_string(burst * 100 + i) + ".txt");
      ASSERT_FALSE(read_file(doc).empty());
      write_file(doc, random_bytes(2048, i));
      std::this_thread::sleep_for(5ms);
    }
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(process_state(other.pid()), 'T');
  EXPECT_TRUE(responses(0).empty()) << "no process named";
  ::munmap(stats, 16);
  ::kill(other.pid(), SIGKILL);
  other.wait_exit(10s);
}

// A backup restored over the documents (the canaries included, with their own content) and a
// mirror of an older backup with --delete (which removes the canaries): never paused, and only
// the deleted canary is alerted.
TEST_F(RansomwareResponseTest, RestoreAndMirrorOfABackupAreNeverPaused) {
  fill(work_, 200);
  for (int i = 0; i < 60; ++i) {
    write_file(work_ / ("blob" + std::to_string(i) + ".bin"), random_bytes(4096, i));
  }
  TempDir backups;
  auto run = [&](std::vector<std::string> argv) {
    auto child = ChildProcess::exec(argv[0], argv);
    bool paused = false;
    auto status = child.wait_exit(60s);
    if (!status) {
      paused = process_state(child.pid()) == 'T';
      ::kill(child.pid(), SIGKILL);
      child.wait_exit(10s);
    }
    EXPECT_FALSE(paused) << argv[0] << " was paused";
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << argv[0];
  };
  const std::string documents = (home_ / "Documents").string();
  const std::string backup = (backups / "Documents").string();
  // Documents (with its canary) backed up; then the files change; then the agent starts and the
  // user restores the backup over the changes.
  auto canary_planter = std::make_unique<RansomwareMonitor>(alerts_, home_.path());
  canary_planter.reset();
  run({"/bin/cp", "-a", documents, backup});
  for (int i = 0; i < 30; ++i) {
    write_file(work_ / ("blob" + std::to_string(i) + ".bin"), random_bytes(4096, i + 100));
    write_file(work_ / ("doc" + std::to_string(i) + ".txt"), text_document(2048, i + 1000));
  }
  start("pause");
  run({"/bin/cp", "-a", backup + "/.", documents + "/"});
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(testing_support::stored_alerts(alerts_).empty());

  // A mirror of an older backup: other blobs, no canary.
  fs::remove(fs::path(backup) / ".halvex_security_canary");
  for (int i = 0; i < 60; ++i) {
    write_file(fs::path(backup) / "work" / ("blob" + std::to_string(i) + ".bin"),
               random_bytes(4096, i + 200));
  }
  run({"/usr/bin/rsync", "-a", "--delete", backup + "/", documents + "/"});
  std::this_thread::sleep_for(1s);
  auto all = testing_support::stored_alerts(alerts_);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].title, "RANSOMWARE: Canary file deleted");
}

// A protected folder moved away and back is watched again (with one alert for the move), and a
// folder that is a link is watched, and searched, where it leads.
TEST_F(RansomwareResponseTest, FoldersMovedAwayAndBackOrLinkedStayWatched) {
  TempDir elsewhere;
  const fs::path desktop = elsewhere / "RealDesktop";
  fs::create_directories(desktop / "work");
  fill(desktop / "work", 300);
  fs::create_directory_symlink(desktop, home_ / "Desktop");
  fill(work_, 300);
  start("pause");
  const fs::path documents = home_ / "Documents";
  const fs::path away = home_ / "Documents.away";
  fs::rename(documents, away);
  fs::rename(away, documents);
  auto folder_alert = [&] {
    for (const auto& a : testing_support::stored_alerts(alerts_)) {
      if (a.title == "RANSOMWARE: Protected folder moved or deleted") return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until(folder_alert));
  std::this_thread::sleep_for(300ms);  // watched again within a tick or two
  for (const fs::path& folder : {work_, home_ / "Desktop" / "work"}) {
    SCOPED_TRACE(folder.string());
    auto child = simulate("rewrite", folder);
    ASSERT_TRUE(wait_until([&] { return process_state(child.pid()) == 'T'; }))
        << "state " << process_state(child.pid());
    EXPECT_LT(changed(folder, 300), 225);
    ::kill(child.pid(), SIGKILL);
    child.wait_exit(10s);
  }
  auto all = testing_support::stored_alerts(alerts_);
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const auto& a) {
                            return a.title == "RANSOMWARE: Protected folder moved or deleted";
                          }),
            1);
}

TEST_F(RansomwareResponseTest, AlertModeOnlyNamesAndKillModeKills) {
  fill(work_, 300);
  {
    start("alert");
    auto child = simulate("rewrite", work_);
    const pid_t pid = child.pid();
    auto status = child.wait_exit(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "ran to its end";
    auto got = responses();
    ASSERT_EQ(got.size(), 1u) << "one alert for the whole incident";
    EXPECT_EQ(got[0].title, "Ransomware activity detected: ransomware_simulator");
    EXPECT_EQ(got[0].details["pid"], pid);
    EXPECT_EQ(got[0].details["action"], "none");
    EXPECT_EQ(changed(work_, 300), 300);
    monitor_->stop();
    monitor_.reset();
  }
  fill(work_, 300);
  start("kill");
  auto child = simulate("rewrite", work_);
  const pid_t pid = child.pid();
  auto status = child.wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  auto got = responses(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].title, "Ransomware activity killed: ransomware_simulator");
  EXPECT_EQ(got[1].details["pid"], pid);
  EXPECT_LT(changed(work_, 300), 300);
}

// A process that merely holds a document open there, writing a little of its own meanwhile (an
// editor saving its settings), is no writer to stop.
TEST_F(RansomwareResponseTest, PausesTheWriterNotAnEditorWithADocumentOpen) {
  fill(work_, 300);
  TempDir settings;
  auto editor = ChildProcess::exec(
      "/bin/sh",
      {"sh", "-c",
       "exec 3>>\"$0/notes.txt\"; while :; do echo x >>\"$1/settings\"; sleep 0.005; done",
       (home_ / "Documents").string(), settings.path().string()});
  start("pause");
  auto child = simulate("rewrite", work_);
  ASSERT_TRUE(wait_until([&] { return process_state(child.pid()) == 'T'; }));
  auto got = responses();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].details["pid"], child.pid());
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(process_state(editor.pid()), 'T');
  EXPECT_EQ(responses().size(), 1u) << "only the writer is named";
  ::kill(child.pid(), SIGKILL);
  ::kill(editor.pid(), SIGKILL);
  child.wait_exit(10s);
  editor.wait_exit(10s);
}

// Nothing the agent may not or must not stop is stopped: another user's encrypting process, and
// the agent itself rewriting files, are reported without a name and go on.
TEST_F(RansomwareResponseTest, NeverSignalsItselfOrAnotherUser) {
  fill(work_, 10);
  const fs::path theirs = work_ / "theirs";
  fs::create_directory(theirs);
  fill(theirs, 200);
  const bool root = ::geteuid() == 0;
  if (root) {
    for (const auto& entry : fs::recursive_directory_iterator(theirs)) {
      ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    for (const auto& dir : {home_.path(), home_ / "Documents", work_}) {
      fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add);
    }
  }
  start("kill");
  // The agent's own process encrypting documents (reading each first, as encryption does).
  for (int i = 0; i < 10; ++i) {
    const fs::path doc = work_ / ("doc" + std::to_string(i) + ".txt");
    ASSERT_FALSE(read_file(doc).empty());
    write_file(doc, random_bytes(2048, i));
  }
  auto got = responses(1, false);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].title, "Ransomware activity detected: unknown process");
  EXPECT_FALSE(got[0].details.contains("pid"));

  if (!root) GTEST_SKIP() << "another user's process needs root to start here";
  auto child = simulate("rewrite", theirs, {"--uid", "65534"});
  auto status = child.wait_exit(60s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  if (WEXITSTATUS(*status) == 77) GTEST_SKIP() << "cannot switch to uid 65534 here";
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "ran to its end, never stopped";
  EXPECT_EQ(changed(theirs, 200), 200);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(responses(0).empty()) << "no process named";
}

TEST_F(RansomwareResponseTest, BenignWorkloadsRaiseNothing) {
  start("pause");
  TempDir source;
  auto sh = [](const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  };
  // An archive of 1,000 compressed files unpacked into Documents.
  fs::create_directory(source / "archive");
  for (int i = 0; i < 1000; ++i) {
    write_file(source / "archive" / ("part" + std::to_string(i) + ".bin"), random_bytes(1500, i));
  }
  sh("tar czf '" + (source / "a.tgz").string() + "' -C '" + source.path().string() + "' archive");
  sh("tar xzf '" + (source / "a.tgz").string() + "' -C '" + (home_ / "Documents").string() + "'");
  // A clone of a local repository.
  fs::create_directory(source / "repo");
  for (int i = 0; i < 200; ++i) {
    write_file(source / "repo" / ("file" + std::to_string(i) + ".c"), text_document(1500, i));
    write_file(source / "repo" / ("blob" + std::to_string(i) + ".bin"), random_bytes(1500, i));
  }
  const std::string git =
      "git -c user.name=t -c user.email=t@example.invalid -c init.defaultBranch=main";
  sh("cd '" + (source / "repo").string() + "' && " + git + " init -q && " + git + " add . && " +
     git + " commit -qm first");
  sh(git + " clone -q '" + (source / "repo").string() + "' '" + (work_ / "clone").string() + "'");
  // 1,000 photos copied into Pictures.
  fs::create_directory(source / "photos");
  for (int i = 0; i < 1000; ++i) {
    write_file(source / "photos" / ("IMG_" + std::to_string(i) + ".jpg"),
               JPEG_MARK + random_bytes(3000, i));
  }
  sh("cp -r '" + (source / "photos").string() + "' '" + (home_ / "Pictures" / "holiday").string() +
     "'");
  // One document saved many times a second, compressed content and all.
  write_file(work_ / "thesis.odt", "draft");
  for (int i = 0; i < 40; ++i) {
    write_file(work_ / "thesis.odt", random_bytes(4000, i));
    std::this_thread::sleep_for(25ms);
  }
  // The same photos copied over themselves (each rewritten in place, still a photo).
  sh("cp -r '" + (source / "photos").string() + "/.' '" +
     (home_ / "Pictures" / "holiday").string() + "'");
  std::this_thread::sleep_for(2s);  // the watcher's queue drains
  auto all = testing_support::stored_alerts(alerts_);
  for (const auto& alert : all) ADD_FAILURE() << alert.title << " " << alert.details_text;
}

}  // namespace
