/*
 * Answers two file-system questions with POSIX calls: the executable's folder, read from the
 * /proc/self/exe link, and the first regular file in a folder that matches a wildcard.
 */
#include "platform/FileSystem.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <vector>

std::string FileSystem::ExecutableFolder() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, size_t(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // An executable at the root, such as "/app", gives "/" rather than an empty string.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string FileSystem::FirstMatch(const std::string& folder, const std::string& pattern) {
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return {};
  std::string best;
  while (dirent* e = readdir(dir)) {
    if (fnmatch(pattern.c_str(), e->d_name, 0) != 0) continue;
    std::string full = folder + "/" + e->d_name;
    struct stat st;
    if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Byte-wise order, so "B.so" comes before "a.so".
    if (best.empty() || e->d_name < best) best = e->d_name;
  }
  closedir(dir);
  return best.empty() ? std::string() : folder + "/" + best;
}
