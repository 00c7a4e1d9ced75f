#pragma once

// Puts the calling thread into a named network namespace (/run/netns/NAME,
// made by scripts/netns-drive inside a scripts/netns-run run) for the life of
// the object, and back into its own afterwards. Sockets made meanwhile stay
// in the named namespace: the simulator opens a drive's listening sockets
// this way. Only the calling thread moves; other threads are not affected.
class NetNamespace {
 public:
  explicit NetNamespace(const char* name);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;
  bool Entered() const { return entered_; }

 private:
  int home_ = -1;
  bool entered_ = false;
};
