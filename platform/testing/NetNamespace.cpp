/*
 * Keeps a descriptor of the thread's own network namespace to return to, then joins the named one;
 * any failing step leaves entered_ false.
 */
#include "platform/testing/NetNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <string>
#include <unistd.h>

NetNamespace::NetNamespace(const char* name) {
  if (!name) return;
  home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home_ < 0) return;
  std::string path = std::string("/run/netns/") + name;
  int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) return;
  entered_ = setns(target, CLONE_NEWNET) == 0;
  close(target);
}

NetNamespace::~NetNamespace() {
  // Only a successful entry is undone.
  if (entered_) setns(home_, CLONE_NEWNET);
  if (home_ >= 0) close(home_);
}
