// A harmless stand-in for the programs the launch rules look for (nc, socat, crontab, pkill, ...):
// copied under the program's name by a test and run with the arguments the rule expects, it
// ignores them and only lives for a while (the first argument that is a number of milliseconds
// after "--hold-ms", else 400 ms).
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  long hold = 400;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--hold-ms") == 0) hold = std::stol(argv[i + 1]);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(hold));
  return 0;
}
