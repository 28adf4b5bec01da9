/*
 * Makes a uniquely named folder under the system's temporary path and deletes it on destruction;
 * an empty path_ marks a folder that could not be made.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace bgt::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bgt-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing from the
  // destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::string p = *this / name;
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  EXPECT_TRUE(f.good()) << "write " << p;
  return p;
}

}  // namespace bgt::test
