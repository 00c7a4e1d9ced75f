/*
 * Opens a pty master and runs a serve thread. The thread polls the master, feeds the bytes to the
 * decoder and checks each frame. It then hands commands to the model, or CAN frames to the
 * handler, and writes the replies. Every outgoing frame passes through WriteFrame under writeLock.
 * The misbehaviour settings are read again on each send, so silence, hang-up, delay, noise and
 * split frames can be switched while the thread runs. `fd` is -1 whenever the master is closed.
 */
#include "sim/SerialFrontEnd.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "sim/CommandShape.h"

namespace sim {

using Clock = std::chrono::steady_clock;

SerialFrontEnd::SerialFrontEnd(DriveModel& m) : model(m) {}

SerialFrontEnd::~SerialFrontEnd() { Stop(); }

bool SerialFrontEnd::Start() {
  // A second Start while running changes nothing.
  if (fd >= 0) return true;
  // Non-blocking, so a write the library does not read returns EAGAIN instead of stalling the
  // thread that writes.
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (m < 0) return false;
  char name[128];
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    close(m);
    return false;
  }
  fcntl(m, F_SETFD, FD_CLOEXEC);
  slavePath = name;
  fd = m;
  stopping = false;
  hungUp = false;
  // The sink is installed before the serve thread starts, so wait-step events go out through the
  // same checks as replies.
  model.SetSink([this](const Reply& r) { SendReplies({r}); });
  server = std::thread([this] { Serve(); });
  return true;
}

void SerialFrontEnd::Stop() {
  stopping = true;
  // The serve thread rechecks `stopping` after each poll of at most 20 ms, so this join is short.
  if (server.joinable()) server.join();
  // After the join no new reply can be queued. The late sender's thread ends here, before the
  // master is closed under it.
  late.Stop();
  model.SetSink(nullptr);
  std::lock_guard<std::mutex> g(writeLock);
  // `exchange` lets Stop and HangUpNow race without closing the descriptor twice. Holding
  // writeLock means no frame is half written when it closes.
  int m = fd.exchange(-1);
  if (m >= 0) close(m);
}

void SerialFrontEnd::HangUpNow() {
  std::lock_guard<std::mutex> g(writeLock);
  int m = fd.exchange(-1);
  if (m >= 0) close(m);
  // Ends the serve loop; Start clears it again.
  hungUp = true;
}

bool SerialFrontEnd::LinkReady() const {
  int m = fd;
  // `slaveOpen` comes from the serve thread's poll results; it is false until the first poll shows
  // someone holds the slave.
  if (m < 0 || !slaveOpen) return false;
  termios t;
  // A pty master reports the slave's settings.
  if (tcgetattr(m, &t) != 0) return false;
  return LineSettingsFit(t);
}

bool SerialFrontEnd::LineSettingsFit(const termios& t) {
  if (cfgetospeed(&t) != B115200 || cfgetispeed(&t) != B115200) return false;
  if ((t.c_cflag & CSIZE) != CS8 || !(t.c_cflag & CSTOPB) || (t.c_cflag & (PARENB | CRTSCTS))) return false;
  if (t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) return false;
  if (t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | INPCK)) return false;
  return (t.c_oflag & OPOST) == 0;
}

void SerialFrontEnd::Reject(const char* what, const SimFrame& f) {
  framesRejected++;
  CommandShape::LogRejected("serial drive", what, f.type, f.body.size());
}

void SerialFrontEnd::SetCANFrameHandler(CANFrameHandler h) {
  std::lock_guard<std::mutex> g(hookLock);
  canHandler = std::move(h);
}

bool SerialFrontEnd::SendCANFrame(uint16_t identifier, const uint8_t* data, size_t len) {
  // A body of at most 10 bytes: two identifier bytes and up to 8 data bytes.
  if (len > 8) return false;
  uint8_t body[10];
  // Low byte first: identifier 0x123 becomes 0x23, 0x01.
  body[0] = uint8_t(identifier);
  body[1] = uint8_t(identifier >> 8);
  for (size_t i = 0; i < len; i++) body[2 + i] = data[i];
  return SendFrame(0x17, body, 2 + len);
}

bool SerialFrontEnd::SendFrame(uint8_t type, const uint8_t* body, size_t len) {
  Misbehaviour mb = model.GetMisbehaviour();
  // A silent drive also sends nothing for the gateway relay.
  if (mb.silent || !LinkReady()) return false;
  return WriteFrame(SimFrameCodec::EncodeFrame(type, body, len), mb.splitFrames);
}

void SerialFrontEnd::SendReplies(const std::vector<Reply>& replies) {
  if (replies.empty()) return;
  Misbehaviour mb = model.GetMisbehaviour();
  if (mb.hangUp) {
    HangUpNow();
    return;
  }
  // The delay sleeps on whichever thread sends: the serve thread, the late sender's thread or the
  // model's sink caller.
  if (mb.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(mb.delayMs));
  if (!LinkReady()) return;
  for (const Reply& r : replies) {
    std::vector<uint8_t> frame = SimFrameCodec::EncodeReply(r);
    // `framesSent` counts only while noise is on, because of the short-circuit. With noiseEvery 3,
    // the 3rd, 6th, 9th… frames each get one extra byte.
    if (mb.noiseEvery > 0 && ++framesSent % uint64_t(mb.noiseEvery) == 0) {
      // One byte of any value lands somewhere after the type byte.
      std::lock_guard<std::mutex> g(writeLock);
      // The generator state is shared by every sending thread, hence the lock.
      noiseState = noiseState * 1664525u + 1013904223u;
      // A frame has at least SOH, type and ETX, so the modulus is at least 1. For an 8-byte frame,
      // `at` is 2 to 7, which puts the byte after the type byte and at the latest just before ETX.
      size_t at = 2 + (noiseState >> 8) % (frame.size() - 2);
      frame.insert(frame.begin() + long(at), uint8_t(noiseState >> 24));
    }
    // Only frames written in full count as sent.
    if (WriteFrame(frame, mb.splitFrames)) repliesSent++;
  }
}

bool SerialFrontEnd::WriteAll(const uint8_t* data, size_t len) {
  // Read once: every caller holds writeLock, and closing also takes writeLock, so `m` stays open
  // for the whole loop.
  int m = fd;
  while (len > 0 && m >= 0) {
    ssize_t n = write(m, data, len);
    if (n > 0) {
      data += n;
      len -= size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The library is not reading: wait a little, then lose the rest as a
      // line would.
      pollfd p{m, POLLOUT, 0};
      if (poll(&p, 1, 200) <= 0) return false;
      continue;
    }
    return false;
  }
  return len == 0;
}

bool SerialFrontEnd::WriteFrame(const std::vector<uint8_t>& bytes, bool split) {
  std::lock_guard<std::mutex> g(writeLock);
  if (!split || bytes.size() < 2) return WriteAll(bytes.data(), bytes.size());
  // Two writes with a pause between: the library must join the pieces.
  size_t half = bytes.size() / 2;
  if (!WriteAll(bytes.data(), half)) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  return WriteAll(bytes.data() + half, bytes.size() - half);
}

void SerialFrontEnd::Serve() {
  // While the stream runs, `nextTick` is when the next StreamTick is due.
  auto nextTick = Clock::now();
  std::vector<SimFrame> frames;
  uint8_t buf[4096];
  while (!stopping && !hungUp) {
    int m = fd;
    if (m < 0) break;
    // Capped at 20 ms, so `stopping`, a hang-up setting and stream starts are noticed within that
    // time.
    int waitMs = 20;
    const bool streaming = model.Streaming();
    if (streaming) {
      auto now = Clock::now();
      if (now >= nextTick) {
        SendReplies(model.StreamTick());
        nextTick = now + std::chrono::milliseconds(model.StreamPeriodMs());
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now()).count();
      // Polls only until the next tick, at most 20 ms: 7 ms left gives 7, an overdue tick gives 0,
      // and 50 ms left gives 20.
      waitMs = int(left < 0 ? 0 : left < 20 ? left : 20);
    } else {
      // Tracking now while idle makes the first tick after the stream starts go out at once.
      nextTick = Clock::now();
    }
    if (model.GetMisbehaviour().hangUp) {
      HangUpNow();
      break;
    }
    pollfd p{m, POLLIN, 0};
    int r = poll(&p, 1, waitMs);
    if (r == 0) slaveOpen = true;  // no hang-up reported: someone holds the slave
    if (r <= 0) continue;
    if ((p.revents & POLLIN) == 0 && (p.revents & (POLLHUP | POLLERR))) {
      // Nobody holds the slave: the library has not opened the port yet or
      // has closed it. Whatever half frame was pending is gone.
      slaveOpen = false;
      decoder.Reset();
      // The hang-up condition is reported again at once, so the pause keeps this from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(waitMs > 5 ? 5 : waitMs));
      continue;
    }
    ssize_t n = read(m, buf, sizeof buf);
    if (n <= 0) {
      // Reading a master whose slave is closed fails with EIO; this is treated like the hang-up
      // above.
      if (n < 0 && errno == EIO) {
        slaveOpen = false;
        decoder.Reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      continue;
    }
    slaveOpen = true;
    frames.clear();
    // The decoder keeps a partial frame across reads, so a frame split over two reads is still
    // joined.
    decoder.Feed(buf, size_t(n), &frames);
    for (const SimFrame& f : frames) {
      framesReceived++;
      // A drive on a line set otherwise would hear garbage: it answers nothing.
      if (!LinkReady()) {
        Reject("a frame on a line not set to 115200 baud, 8 data bits, 2 stop bits, raw", f);
        continue;
      }
      if (f.malformed) {
        Reject("a malformed frame", f);
        continue;
      }
      if (f.type == 0x16) {
        if (f.body.size() < 2 || f.body.size() > 10) {
          Reject("a CAN frame without identifier or with more than 8 data bytes", f);
          continue;
        }
        CANFrameHandler h;
        {
          std::lock_guard<std::mutex> g(hookLock);
          // The handler is copied under the lock and called without it, so the handler may call
          // SendCANFrame or SetCANFrameHandler itself.
          h = canHandler;
        }
        if (h) h(f.body.data(), f.body.size());
        continue;
      }
      if (!CommandShape::Fits(f.type, f.body.size(), CommandShape::AddressOnly)) {
        Reject("a command whose length does not fit it", f);
        continue;
      }
      SimCommand c = SimFrameCodec::Decode(f);
      std::vector<Reply> now;
      // Replies the late sender refuses go out at once, in one batch. Once one reply is taken,
      // every later one is taken too, because the queue is no longer empty.
      for (const Reply& r : model.Handle(c.cmd, c.address, c.value, c.bare))
        if (!late.Queue(r)) now.push_back(r);
      SendReplies(now);
    }
  }
}

}  // namespace sim
