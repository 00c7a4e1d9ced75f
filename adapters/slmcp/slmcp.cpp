// The stand-in adapter library. A handle is a heap channel record; a
// receive call may be pending on it while another thread disables reception
// or closes it: close waits until no receive call is inside before it frees.
//
// Threads and locks: state_ (enabled, closed, inside) under Channel::m;
// sends under Channel::sendM; no lock is held while a receive call waits in
// poll().
#include "adapters/slmcp/slmcp.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace {
struct Channel {
  int fd = -1;
  int wake[2] = {-1, -1};
  uint8_t number = 0;
  uint8_t rate = 0;
  std::mutex m;
  std::condition_variable cv;
  bool enabled = false;
  bool closed = false;
  int inside = 0;
  std::mutex sendM;
};

Channel* Of(SlmcpHandle h) { return reinterpret_cast<Channel*>(h); }

void Poke(Channel* c) {
  char b = 1;
  ssize_t r = write(c->wake[1], &b, 1);
  (void)r;
}

void Drain(int fd) {
  char b[64];
  while (read(fd, b, sizeof b) > 0) {
  }
}

bool SendRecord(Channel* c, const CANPacket& rec) {
  std::lock_guard<std::mutex> g(c->sendM);
  return send(c->fd, &rec, sizeof rec, MSG_NOSIGNAL) == ssize_t(sizeof rec);
}

void BusPath(uint8_t channel, char* out, size_t room) {
  char var[16];
  snprintf(var, sizeof var, "SLMCP_BUS%u", unsigned(channel));
  const char* p = getenv(var);
  if (p && *p)
    snprintf(out, room, "%s", p);
  else
    snprintf(out, room, "/tmp/slmcp-bus%u", unsigned(channel));
}
}  // namespace

SLMCP_API SlmcpHandle CnOpen(uint8_t channel) {
  if (channel != 1 && channel != 2) return 0;
#ifdef SLMCP_FAIL_OPEN_CHANNEL
  if (channel == SLMCP_FAIL_OPEN_CHANNEL) return 0;
#endif
  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  char path[sizeof addr.sun_path + 1];
  BusPath(channel, path, sizeof path);
  if (strlen(path) >= sizeof addr.sun_path) return 0;
  memcpy(addr.sun_path, path, strlen(path) + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return 0;
  }
  // A bus that stops taking records fails the send after a while instead of
  // holding the sender (and its send lock) for ever.
  timeval sendLimit{2, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit) != 0) {
    close(fd);
    return 0;
  }
  Channel* c = new Channel;
  c->fd = fd;
  c->number = channel;
  if (pipe2(c->wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    close(fd);
    delete c;
    return 0;
  }
  return reinterpret_cast<SlmcpHandle>(c);
}

SLMCP_API void CnClose(SlmcpHandle h) {
  Channel* c = Of(h);
  if (!c) return;
  {
    std::unique_lock<std::mutex> g(c->m);
    c->closed = true;
    c->enabled = false;
    Poke(c);
    c->cv.wait(g, [c] { return c->inside == 0; });
  }
  close(c->fd);
  close(c->wake[0]);
  close(c->wake[1]);
  delete c;
}

SLMCP_API int CnInit(SlmcpHandle h, void* info64, int mode) {
  Channel* c = Of(h);
  if (!c || mode != 1) return 0;
  if (info64) {
    memset(info64, 0, 64);
    snprintf(static_cast<char*>(info64), 64, "slmcp stand-in channel %u", unsigned(c->number));
  }
  return 1;
}

SLMCP_API int CnSetMaskFilters(SlmcpHandle h, uint32_t, uint32_t) { return Of(h) ? 1 : 0; }

SLMCP_API int CnSetBaudRate(SlmcpHandle h, uint8_t rateCode) {
  Channel* c = Of(h);
  if (!c) return 0;
  c->rate = rateCode;
  // The bus learns the rate through a control record.
  CANPacket rec;
  memset(&rec, 0, sizeof rec);
  rec.reserved[0] = SLMCP_CONTROL;
  rec.reserved[1] = SLMCP_CONTROL_RATE;
  rec.data[0] = rateCode;
  rec.len = 1;
  return SendRecord(c, rec) ? 1 : 0;
}

SLMCP_API int CnRecieveEnable(SlmcpHandle h) {
  Channel* c = Of(h);
  if (!c) return 0;
  std::lock_guard<std::mutex> g(c->m);
  if (c->closed) return 0;
  Drain(c->wake[0]);
  c->enabled = true;
  return 1;
}

SLMCP_API int CnRecieveDisable(SlmcpHandle h) {
  Channel* c = Of(h);
  if (!c) return 0;
  std::lock_guard<std::mutex> g(c->m);
  c->enabled = false;
  Poke(c);
  return 1;
}

// Waits until at least one frame is there; fails once reception is disabled,
// the channel is closed or the bus went away.
SLMCP_API int CnRecievePackets(SlmcpHandle h, CANPacket* out, int* count) {
  Channel* c = Of(h);
  if (!c || !out || !count || *count <= 0) return 0;
  {
    std::lock_guard<std::mutex> g(c->m);
    if (c->closed || !c->enabled) return 0;
    c->inside++;
  }
  int room = *count, n = 0;
  bool ok = false;
  for (;;) {
    pollfd p[2] = {{c->fd, POLLIN, 0}, {c->wake[0], POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno != EINTR) break;
    {
      std::lock_guard<std::mutex> g(c->m);
#ifndef SLMCP_STUCK_RECEIVE
      if (c->closed || !c->enabled) break;
#endif
      // (The stuck variant: a faulty adapter whose pending receive ignores
      // the disable and the close, and ends only when a frame comes.)
      if (p[1].revents & POLLIN) Drain(c->wake[0]);
    }
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    // All queued records in one call; a short batch means the queue is empty,
    // so no call is spent to learn that.
    bool gone = false;
    while (n < room) {
      constexpr int kBatch = 32;
      CANPacket recs[kBatch];
      iovec iov[kBatch];
      mmsghdr msgs[kBatch];
      int want = room - n < kBatch ? room - n : kBatch;
      memset(msgs, 0, sizeof(mmsghdr) * size_t(want));
      for (int i = 0; i < want; i++) {
        iov[i] = {&recs[i], sizeof recs[i]};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int got = recvmmsg(c->fd, msgs, unsigned(want), MSG_DONTWAIT, nullptr);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      if (got <= 0) {
        gone = true;
        break;
      }
      for (int i = 0; i < got; i++) {
        // A record of no bytes is the bus's end.
        if (msgs[i].msg_len == 0) {
          gone = true;
          break;
        }
        CANPacket& rec = recs[i];
        if (msgs[i].msg_len != sizeof rec || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) ||
            rec.reserved[0] == SLMCP_CONTROL)
          continue;
        if (rec.len > 8) rec.len = 8;
        out[n++] = rec;
      }
      if (gone || got < want) break;
    }
    if (n > 0) {
      ok = true;
      break;
    }
    if (gone) break;
  }
  {
    std::lock_guard<std::mutex> g(c->m);
    c->inside--;
    c->cv.notify_all();
  }
  if (!ok) return 0;
  *count = n;
  return 1;
}

SLMCP_API int CnSendPackets(SlmcpHandle h, const CANPacket* frames, int count, uint8_t* result) {
  Channel* c = Of(h);
  if (!c || !frames || count <= 0) return 0;
  {
    std::lock_guard<std::mutex> g(c->m);
    if (c->closed) return 0;
  }
  int sent = 0;
  for (int i = 0; i < count; i++) {
    CANPacket rec = frames[i];
    if (rec.len > 8) return 0;
    memset(rec.reserved, 0, sizeof rec.reserved);
    rec.flags = 0;
    if (!SendRecord(c, rec)) break;
    sent++;
  }
  if (result) *result = uint8_t(sent);
  return sent == count ? 1 : 0;
}

#ifndef SLMCP_OMIT_SERIAL_NUMBER
SLMCP_API int CnGetSerialNumber(SlmcpHandle h, char* out, int room) {
  if (!Of(h) || !out || room <= 0) return 0;
  snprintf(out, size_t(room), "SLMCP-0000");
  return 1;
}
#endif

SLMCP_API int CnSetRegisters(SlmcpHandle h, int, uint32_t) { return Of(h) ? 1 : 0; }

SLMCP_API int CnGetRegisters(SlmcpHandle h, int index, uint32_t* value) {
  Channel* c = Of(h);
  if (!c || !value || index != SLMCP_REGISTER_RATE) return 0;
  *value = c->rate;
  return 1;
}

SLMCP_API int CnSetDevParameters(SlmcpHandle h, const void*, int) { return Of(h) ? 1 : 0; }

SLMCP_API int CnGetDevParameters(SlmcpHandle h, void* data, int len) {
  if (!Of(h) || !data || len < 0) return 0;
  memset(data, 0, size_t(len));
  return 1;
}
