// Host commands of another system, played by small scripts: each one is an executable in a
// temporary directory put first on PATH for the life of the object. A script prints the recorded
// answer from a file beside it (so a test can change the answer between checks), exits with a
// given status, and records its arguments one per line.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/environment.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace monitor_test {

class ScriptedCommands {
 public:
  ScriptedCommands()
      : path_("PATH", (dir_.path() / "bin").string() + ":" +
                          common::env::get("PATH").value_or("/usr/bin:/bin")) {
    std::filesystem::create_directories(dir_.path() / "bin");
  }

  // `name` prints the answer file's content and exits with `status`; `body` runs first (a shell
  // fragment, e.g. "sleep 30").
  void script(const std::string& name, const std::string& answer, int status = 0,
              const std::string& body = "") {
    answer_for(name, answer);
    const auto program = dir_.path() / "bin" / name;
    {
      std::ofstream out(program);
      out << "#!/bin/sh\n"
          << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << args_file(name).string()
          << "'\n"
          << "echo '--' >> '" << args_file(name).string() << "'\n"
          << body << "\n"
          << "cat '" << answer_file(name).string() << "'\n"
          << "exit " << status << "\n";
    }
    ::chmod(program.c_str(), 0755);
  }

  // A script that answers by its arguments: `answers` maps a text that some argument contains
  // to the answer file's content; the first match wins, no match prints nothing.
  void script_by_argument(const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& answers,
                          int status = 0) {
    const auto program = dir_.path() / "bin" / name;
    std::ofstream out(program);
    out << "#!/bin/sh\n"
        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << args_file(name).string()
        << "'\n"
        << "echo '--' >> '" << args_file(name).string() << "'\n";
    int n = 0;
    for (const auto& [needle, answer] : answers) {
      const std::string key = name + "." + std::to_string(n++);
      answer_for(key, answer);
      out << "for a in \"$@\"; do case \"$a\" in *'" << needle << "'*) cat '"
          << answer_file(key).string() << "'; exit " << status << ";; esac; done\n";
    }
    out << "exit " << status << "\n";
    out.close();
    ::chmod(program.c_str(), 0755);
  }

  // Replaces what `name` (or the key of a script_by_argument answer, "<name>.<index>") prints.
  void answer_for(const std::string& name, const std::string& answer) {
    std::ofstream(answer_file(name), std::ios::binary | std::ios::trunc) << answer;
  }

  // The argument lists of every run so far, in order.
  std::vector<std::vector<std::string>> calls(const std::string& name) const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(args_file(name));
    std::vector<std::string> current;
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        out.push_back(std::move(current));
        current.clear();
      } else {
        current.push_back(line);
      }
    }
    return out;
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  std::filesystem::path answer_file(const std::string& name) const {
    return dir_.path() / (name + ".answer");
  }
  std::filesystem::path args_file(const std::string& name) const {
    return dir_.path() / (name + ".args");
  }

  testing_support::TempDir dir_{"halvex-commands"};
  testing_support::ScopedEnv path_;
};

}  // namespace monitor_test
