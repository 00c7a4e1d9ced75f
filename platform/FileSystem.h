#pragma once
#include <string>

// The few file-system questions the library asks.
class FileSystem {
 public:
  // Folder of the host executable, without a trailing separator.
  static std::string ExecutableFolder();
  // Full path of the first file (in name order) in folder matching the
  // wildcard pattern; empty when none matches.
  static std::string FirstMatch(const std::string& folder, const std::string& pattern);
};
