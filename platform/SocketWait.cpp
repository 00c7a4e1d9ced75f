#include "platform/SocketWait.h"

#include <errno.h>
#include <poll.h>

#include "platform/Clock.h"

SocketWait::Result SocketWait::Readable(int fd, int timeoutMs) {
  if (fd < 0) return Failed;
  // poll, not select: a descriptor number above FD_SETSIZE is no fault here.
  const int64_t end = Clock::NowMs() + (timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int64_t left = end - Clock::NowMs();
    if (left < 0) left = 0;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, int(left));
    if (r > 0) return (p.revents & POLLIN) ? Ready : Failed;
    if (r == 0) return TimedOut;
    if (errno != EINTR) return Failed;
  }
}
