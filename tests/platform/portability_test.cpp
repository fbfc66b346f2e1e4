// The shared platform code (platform/*.cpp, platform/posix/, platform/curl/) and the macOS code
// (platform/darwin/) are built for macOS, but only ever compiled on Linux here: a Linux-only call,
// flag, header or /proc path in them would break the macOS build unseen. This check reads those
// files and fails on every such name outside a preprocessor conditional that tests for it
// (`#ifdef NAME`, `#if defined(NAME)`, `HALVEX_HAVE_...`, `__linux__`). It also keeps macOS-only
// headers and calls inside platform/darwin/.
//
// What it catches is the list below; what it cannot catch is a call that exists on both systems
// with another meaning or signature, and anything missing on macOS that is not on the list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Calls, constants and headers Linux has and macOS lacks.
const std::vector<std::string> LINUX_ONLY = {
    "pipe2",
    "dup3",
    "accept4",
    "epoll_create",
    "epoll_create1",
    "epoll_ctl",
    "epoll_wait",
    "inotify_init",
    "inotify_init1",
    "inotify_add_watch",
    "signalfd",
    "eventfd",
    "timerfd_create",
    "memfd_create",
    "pidfd_open",
    "pidfd_send_signal",
    "prctl",
    "close_range",
    "posix_spawn_file_actions_addclosefrom_np",
    "sendfile",
    "splice",
    "statx",
    "fallocate",
    "posix_fallocate",
    "getrandom",
    "gettid",
    "sched_getaffinity",
    "sched_setaffinity",
    "mremap",
    "ppoll",
    "sysinfo",
    "getauxval",
    "malloc_trim",
    "mallinfo",
    "secure_getenv",
    "program_invocation_name",
    "strchrnul",
    "mempcpy",
    "syncfs",
    "openat2",
    "copy_file_range",
    "renameat2",
    "getdents64",
    "unshare",
    "setns",
    "O_PATH",
    "O_TMPFILE",
    "O_DIRECT",
    "O_NOATIME",
    "SOCK_CLOEXEC",
    "SOCK_NONBLOCK",
    "MSG_NOSIGNAL",
    "MAP_POPULATE",
    "MADV_HUGEPAGE",
    "TEMP_FAILURE_RETRY",
    "PR_SET_NAME",
    "AT_EMPTY_PATH",
    "SO_PEERCRED",
    "<sys/epoll.h>",
    "<sys/inotify.h>",
    "<sys/prctl.h>",
    "<sys/signalfd.h>",
    "<sys/eventfd.h>",
    "<sys/timerfd.h>",
    "<sys/sendfile.h>",
    "<sys/sysinfo.h>",
    "<sys/vfs.h>",
    "<sys/sysmacros.h>",
    "<sys/auxv.h>",
    "<linux/",
    "<asm/",
    "<mntent.h>",
    "<malloc.h>",
    "<endian.h>",
    "<byteswap.h>",
    "<features.h>",
    "<pty.h>",
    "\"/proc",
};

// macOS-only names: allowed in platform/darwin/ alone.
const std::vector<std::string> DARWIN_ONLY = {
    "<libproc.h>",      "<sys/proc_info.h>",    "<mach/",
    "<CoreFoundation/", "<Security/",           "<AppKit/",
    "proc_pidinfo",     "proc_listallpids",     "proc_pidpath",
    "proc_pidfdinfo",   "_NSGetExecutablePath", "mach_timebase_info",
    "KERN_PROCARGS2",
};

bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether `name` occurs in `line` as a whole word (names that begin with "<" or '"' are looked
// for as plain text).
bool mentions(std::string_view line, const std::string& name) {
  for (auto at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1)) {
    if (!identifier_char(name.front())) return true;
    const bool starts = at == 0 || !identifier_char(line[at - 1]);
    const auto end = at + name.size();
    const bool ends = end >= line.size() || !identifier_char(line[end]);
    if (starts && ends) return true;
  }
  return false;
}

// The text without comments; string literals stay (a "/proc" path is a finding).
std::string without_comments(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  enum { CODE, LINE, BLOCK, STRING, CHAR } state = CODE;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (state) {
      case CODE:
        if (c == '/' && next == '/') {
          state = LINE;
          ++i;
        } else if (c == '/' && next == '*') {
          state = BLOCK;
          ++i;
        } else {
          if (c == '"') state = STRING;
          if (c == '\'') state = CHAR;
          out += c;
        }
        break;
      case LINE:
        if (c == '\n') {
          state = CODE;
          out += c;
        }
        break;
      case BLOCK:
        if (c == '*' && next == '/') {
          state = CODE;
          ++i;
        } else if (c == '\n') {
          out += c;
        }
        break;
      case STRING:
      case CHAR:
        out += c;
        if (c == '\\' && next != '\0') {
          out += next;
          ++i;
        } else if ((state == STRING && c == '"') || (state == CHAR && c == '\'')) {
          state = CODE;
        }
        break;
    }
  }
  return out;
}

// "file:line: name" for every use of a listed name not guarded by a conditional about it.
std::vector<std::string> findings(const std::string& file, const std::string& text,
                                  const std::vector<std::string>& names) {
  std::vector<std::string> found;
  std::vector<std::string> conditions;  // the enclosing #if lines
  std::istringstream lines(without_comments(text));
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    const auto first = line.find_first_not_of(" \t");
    const std::string_view directive =
        first == std::string::npos ? std::string_view() : std::string_view(line).substr(first);
    if (directive.rfind("#if", 0) == 0) {
      conditions.push_back(line);
      continue;
    }
    if (directive.rfind("#elif", 0) == 0 && !conditions.empty()) {
      conditions.back() += " " + line;
      continue;
    }
    if (directive.rfind("#endif", 0) == 0) {
      if (!conditions.empty()) conditions.pop_back();
      continue;
    }
    for (const auto& name : names) {
      if (!mentions(line, name)) continue;
      bool guarded = false;
      for (const auto& condition : conditions) {
        guarded = guarded || mentions(condition, name) ||
                  condition.find("HALVEX_HAVE_") != std::string::npos ||
                  condition.find("__linux__") != std::string::npos;
      }
      if (!guarded) found.push_back(file + ":" + std::to_string(number) + ": " + name);
    }
  }
  return found;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The sources of `dir` (not below it).
std::vector<fs::path> sources(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".cpp" || ext == ".h" || ext == ".mm")) {
      files.push_back(entry.path());
    }
  }
  return files;
}

const fs::path PLATFORM = fs::path(HALVEX_SOURCE_DIR) / "platform";

TEST(Portability, TheScannerFindsUnguardedLinuxCalls) {
  const std::string sample =
      "#include <sys/epoll.h>\n"
      "// pipe2 in a comment is no call\n"
      "int a() { return ::pipe2(fds, O_CLOEXEC); }\n"
      "#ifdef SOCK_CLOEXEC\n"
      "int b = SOCK_CLOEXEC;\n"
      "#endif\n"
      "#ifdef HALVEX_HAVE_PIPE2\n"
      "int c() { return pipe2(fds, 0); }\n"
      "#endif\n"
      "const char* d = \"/proc/self/exe\"; int my_pipe2 = 0;\n";
  EXPECT_EQ(
      findings("x.cpp", sample, LINUX_ONLY),
      (std::vector<std::string>{"x.cpp:1: <sys/epoll.h>", "x.cpp:3: pipe2", "x.cpp:10: \"/proc"}));
}

TEST(Portability, CodeBuiltForMacOSUsesNoLinuxOnlyCall) {
  std::vector<std::string> found;
  const std::vector<fs::path> dirs = {PLATFORM, PLATFORM / "posix", PLATFORM / "curl",
                                      PLATFORM / "darwin"};
  // The interfaces name /proc as the default root of Options only the Linux code reads.
  std::vector<std::string> in_interfaces = LINUX_ONLY;
  std::erase(in_interfaces, "\"/proc");
  for (const fs::path& dir : dirs) {
    for (const auto& file : sources(dir)) {
      const bool interface = dir == PLATFORM && file.extension() == ".h";
      auto more = findings(fs::relative(file, HALVEX_SOURCE_DIR).string(), read_text(file),
                           interface ? in_interfaces : LINUX_ONLY);
      found.insert(found.end(), more.begin(), more.end());
    }
  }
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

TEST(Portability, MacOSOnlyCodeStaysInItsFolder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(HALVEX_SOURCE_DIR)) {
    const fs::path& file = entry.path();
    const std::string relative = fs::relative(file, HALVEX_SOURCE_DIR).string();
    if (relative.rfind("platform/darwin/", 0) == 0 || relative.rfind("build", 0) == 0 ||
        relative.rfind("tests/", 0) == 0 || relative.rfind(".", 0) == 0) {
      continue;
    }
    const auto ext = file.extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".mm")) continue;
    auto more = findings(relative, read_text(file), DARWIN_ONLY);
    found.insert(found.end(), more.begin(), more.end());
  }
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

}  // namespace
