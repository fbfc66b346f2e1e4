/*
 * Records, once at start, the program's executable path and its arguments into a single
 * function-local static record, and can later re-exec that program in place. Recording prefers the
 * system's own path. It falls back to a program name with a directory part. Exec rebuilds a
 * null-terminated argument array, prepares descriptors and the signal mask, then calls execv.
 */
#include "platform/process_image.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {
namespace {

ProcessImage& recorded() {
  static ProcessImage image;
  return image;
}

}  // namespace

void record_process_image(int argc, const char* const* argv) {
  ProcessImage image;
  image.executable = current_executable_path();
  // Copying stops at argc or at the first null entry, whichever comes first.
  for (int i = 0; i < argc && argv && argv[i]; ++i) image.argv.emplace_back(argv[i]);
  // Where the system cannot say (no /proc in a container, say), a program name with a directory
  // part names the file as well.
  if (image.executable.empty() && !image.argv.empty() &&
      image.argv[0].find('/') != std::string::npos) {
    std::error_code ec;
    // A relative program name resolves against the current directory at recording time; the
    // error_code form keeps this from throwing.
    auto path = std::filesystem::canonical(image.argv[0], ec);
    if (!ec) image.executable = path;
  }
  recorded() = std::move(image);
}

const ProcessImage& process_image() { return recorded(); }

void exec_process_image(const ProcessImage& image) {
  if (image.executable.empty()) {
    throw std::system_error(ENOENT, std::generic_category(),
                            "the agent's executable path is not known");
  }
  std::vector<std::string> args = image.argv;
  // An empty argument list still gets a program name: the executable's own path.
  if (args.empty()) args.push_back(image.executable.string());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers point into `args`, which must outlive the execv call.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  mark_descriptors_close_on_exec();
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execv(image.executable.c_str(), argv.data());
  // errno is copied before building the message, which may allocate and change it.
  const int err = errno;
  throw std::system_error(err, std::generic_category(),
                          "cannot execute " + image.executable.string());
}

}  // namespace platform
