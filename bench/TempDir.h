/*
 * Makes a folder with a unique name under /tmp and deletes it, with everything in it, when the
 * object is destroyed. Copying is disabled, so only one object removes a given folder.
 */
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// A folder under /tmp, removed with everything in it when this goes.
class TempDir {
 public:
  explicit TempDir(const char* prefix) {
    std::string t = std::string("/tmp/") + prefix + "-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    // mkdtemp fills in the six X's. If it fails, path_ stays empty, so Ok() returns false and the
    // destructor removes nothing.
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::string cmd = "rm -rf '" + path_ + "'";
    // A failed removal is only reported on stderr.
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  bool Ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

}  // namespace bench
