/*
 * Keeps user messages in a deque, pushing the newest at the front and popping from the back, so
 * Pop hands out the oldest first.
 */
#include "core/MessageLog.h"

#include <cstring>

void MessageLog::Push(const std::string& line) {
  std::lock_guard<std::mutex> g(lock_);
  lines_.push_front(line);
}

void MessageLog::Pop(char* out) {
  if (!out) return;
  std::string line;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!lines_.empty()) {
      line = std::move(lines_.back());
      lines_.pop_back();
    }
  }
  // A 300-character line comes out as its first 255 characters plus the NUL. An empty log yields
  // just the NUL.
  size_t n = line.size() < MaxLine - 1 ? line.size() : MaxLine - 1;
  memcpy(out, line.data(), n);
  out[n] = '\0';
}

size_t MessageLog::Size() {
  std::lock_guard<std::mutex> g(lock_);
  return lines_.size();
}
