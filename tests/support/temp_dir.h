// A temporary folder for tests, removed with its contents at the end.
#pragma once

#include <string>

namespace bgt::test {

// A new, empty temporary folder, removed with its contents on destruction.
// When it cannot be made the test fails and path() is empty.
//
// Thread safety: unsafe; one test thread.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `rel` inside the folder.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes `content` to the file `name` in the folder; returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace bgt::test
