/*
 * Makes a unique directory via mkdtemp and removes it, contents included, on destruction.
 */
#include "tests/support/scratch_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace halvex_test {

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "halvex-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Owner rights go back on the top directory so its entries can be removed; errors are ignored.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace halvex_test
