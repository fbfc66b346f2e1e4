// ocsf_check SCHEMA_DIR FILE...: checks every line of each file (an event log in the OCSF form)
// against the OCSF schema below SCHEMA_DIR; prints each problem as "file:line: problem" and exits
// 1 when there was any, 2 when the schema or a file cannot be read.
#include <fstream>
#include <iostream>
#include <string>

#include "tests/support/ocsf_schema.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: ocsf_check SCHEMA_DIR FILE...\n";
    return 2;
  }
  try {
    testing_support::OcsfSchema schema(argv[1]);
    std::size_t lines = 0, bad = 0;
    for (int i = 2; i < argc; ++i) {
      std::ifstream in(argv[i]);
      if (!in) {
        std::cerr << argv[i] << ": cannot be read\n";
        return 2;
      }
      std::string line;
      for (std::size_t number = 1; std::getline(in, line); ++number) {
        ++lines;
        auto errors = schema.validate_line(line);
        if (!errors.empty()) ++bad;
        for (const auto& error : errors) std::cout << argv[i] << ":" << number << ": " << error << "\n";
      }
    }
    std::cout << lines << " events, " << bad << " with problems (OCSF " << schema.version() << ")\n";
    return bad == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "ocsf_check: " << e.what() << "\n";
    return 2;
  }
}
