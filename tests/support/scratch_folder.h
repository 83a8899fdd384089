// A folder of a test's own under /tmp, for a copy of a program or a link to
// one that the test starts: every user may enter it, since the program may
// run as another user, and it goes, with what it holds, when the object does.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace test {

class ScratchFolder {
 public:
  ScratchFolder() {
    char name[] = "/tmp/suite-scratch-XXXXXX";
    if (mkdtemp(name) == nullptr) {
      error_ = std::string("mkdtemp: ") + strerror(errno);
      return;
    }
    path_ = name;
    chmod(name, 0755);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // The folder; empty when it could not be made, and then error() says why.
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }
  // The path of `name` in the folder.
  std::string Path(std::string_view name) const {
    return path_ + "/" + std::string(name);
  }

 private:
  std::string path_;
  std::string error_;
};

}  // namespace test
