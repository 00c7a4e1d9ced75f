#pragma once
#include <deque>
#include <mutex>
#include <string>

// Lines meant for the user, oldest out first. Any thread may push or pop;
// the lock is held only while one line goes in or out.
class MessageLog {
 public:
  // Longest line handed out, NUL included; longer lines are cut.
  static constexpr size_t MaxLine = 256;
  void Push(const std::string& line);
  // Writes the oldest line (or "") with its NUL to out; out holds MaxLine.
  void Pop(char* out);
  size_t Size();

 private:
  std::mutex lock_;
  std::deque<std::string> lines_;  // newest at the front
};

extern MessageLog DllMessages;
