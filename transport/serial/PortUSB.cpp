#include "transport/serial/PortUSB.h"

#include <condition_variable>
#include <cstring>
#include <vector>

#include "core/DirectRead.h"
#include "core/HandedReplies.h"
#include "core/DriveCommand.h"
#include "core/ReadingRole.h"
#include "core/RequestRegistry.h"
#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/SerialPort.h"
#include "platform/Thread.h"
#include "core/CANPacket.h"
#include "transport/serial/SerialFrame.h"
#include "vexo.h"

using namespace SerialFrame;

namespace {
// A hung-up or broken line is looked at again after this pause (a wake-up
// cuts it short). A working line is waited on without a time-out: Close
// wakes the thread through the line's wake-up.
constexpr int kPollMs = 50;
// How long a Close from another thread waits for the receive thread. Only a
// thread held up in a dispatch (the closer may hold the registry's lock)
// takes longer; it is then left to close the line itself.
constexpr int kStopWaitMs = 2000;
constexpr int kMaxCANData = 8;
}  // namespace

namespace PortUSBDetail {
// One opening of the line: what the receive thread of that opening uses.
// Outlives the port when the thread is left to end on its own.
struct Session {
  SerialPort line;
  int slot = -1;
  std::atomic<bool> stop{false};
  // Held around every write to the line and around its closing: a writer
  // never uses a closed descriptor.
  std::mutex writeLock;
  bool lineClosed = false;  // under writeLock
  // The end of the receive thread (endLock guards the three fields).
  std::mutex endLock;
  bool exited = false;
  bool closeOnExit = false;
  std::unique_ptr<Thread> orphan;  // the thread's own object, once left to it
  Event ended{true, false};
  // A dispatch through the port is under way (set under the registry's lock
  // while stop is clear, cleared when the dispatch returns; under endLock).
  bool dispatching = false;
  std::condition_variable dispatchDone;

  bool EnterDispatch() {
    std::lock_guard<std::mutex> g(endLock);
    if (stop) return false;
    dispatching = true;
    return true;
  }
  void LeaveDispatch() {
    {
      std::lock_guard<std::mutex> g(endLock);
      dispatching = false;
    }
    dispatchDone.notify_all();
  }
  // Once stop is set: waits until the dispatch under way (if any) has
  // returned; none begins after it.
  void WaitNoDispatch() {
    std::unique_lock<std::mutex> g(endLock);
    dispatchDone.wait(g, [this] { return !dispatching; });
  }

  // false when the descriptor could not be closed. A host thread that reads
  // the line closes it as it lets go (see GiveBack).
  bool CloseLine() {
    std::lock_guard<std::mutex> g(writeLock);
    if (lineClosed) return true;
    lineClosed = true;
    if (hostReading) {
      closeLater = true;
      return true;
    }
    return line.Close();
  }

  // Who reads the line and owns the decode state (buf, blen, dgram).
  ReadingRole role;
  bool hostReading = false;  // under writeLock
  bool closeLater = false;   // under writeLock
  uint8_t buf[ReceiveBufferSize];
  int blen = 0;
  Datagram dgram;
  // What a reading host thread matched for others: the receive thread
  // delivers it at once (woken in its wait for input or for its turn).
  HandedReplies handed{[this] {
    if (!role.NotifyHandOver()) line.Wake();
  }};

  // A host thread takes the reading over unless the receive thread is at
  // it (then the reply comes by hand-over as before) or the line is closing.
  bool TakeForHost() {
    if (!role.TakeForHost()) return false;
    {
      std::lock_guard<std::mutex> g(writeLock);
      if (!lineClosed) {
        hostReading = true;
        line.SuspendReceiver();
        return true;
      }
    }
    role.GiveBack();
    return false;
  }
  void GiveBack() {
    {
      std::lock_guard<std::mutex> g(writeLock);
      hostReading = false;
      if (closeLater) {
        // The receive thread has ended (the line is closed only then).
        closeLater = false;
        line.Close();
      } else {
        line.ResumeReceiver();
      }
    }
    role.GiveBack();
  }
  // Wakes whoever reads or waits to read, once stop is set.
  void WakeReaders() {
    role.Stop();
    line.Wake();
    line.WakeDirect();
  }
};
}  // namespace PortUSBDetail

using PortUSBDetail::Session;

PortUSB::PortUSB(int slot_, const char* comName_) : deviceSlot(slot_), comName(comName_ ? comName_ : "") {
  SetName(comName.c_str());
  node = -1;
}

PortUSB::~PortUSB() {
  // A thread left to end on its own may be inside a dispatch that passes
  // this port to the handlers (a gateway decodes through its carrier): the
  // port is freed only once that dispatch has returned. Bounded by the
  // handlers it runs; nothing later reaches the port (stop is set).
  int result = 0;
  std::shared_ptr<Session> left = CloseSession(&result);
  if (left) left->WaitNoDispatch();
}

int PortUSB::Close() {
  int result = 0;
  CloseSession(&result);
  return result;
}

int PortUSB::Open() {
  std::lock_guard<std::mutex> life(lifeLock);
  if (running) return VEXO_ERR_PORT_ALREADY_OPEN;
  // A longer name would not fit the device path; cut short it could name
  // another port.
  if (comName.empty() || comName.size() > MaxPortName) return VEXO_ERR_SEND_OR_OPEN;
  auto s = std::make_shared<Session>();
  switch (s->line.Open(comName)) {
    case SerialPort::Opened:
      break;
    case SerialPort::LineSettingsFailed:
      return VEXO_ERR_LINE_SETTINGS;
    default:
      return VEXO_ERR_SEND_OR_OPEN;
  }
  s->slot = deviceSlot;
  auto t = std::make_unique<Thread>();
  {
    std::lock_guard<std::mutex> g(sessionLock);
    session = s;
  }
  running = 1;
  if (!t->Start([this, s] { PortUSBReadThread(this, s); }, Thread::AboveNormal)) {
    running = 0;
    std::lock_guard<std::mutex> g(sessionLock);
    session.reset();
    s->CloseLine();
    return VEXO_ERR_SEND_OR_OPEN;
  }
  std::lock_guard<std::mutex> g(sessionLock);
  reader = std::move(t);
  return 0;
}

std::shared_ptr<Session> PortUSB::CloseSession(int* result) {
  *result = 0;
  std::shared_ptr<Session> s;
  std::unique_ptr<Thread> t;
  {
    std::lock_guard<std::mutex> life(lifeLock);
    running = 0;
    std::lock_guard<std::mutex> g(sessionLock);
    s = std::move(session);
    t = std::move(reader);
  }
  if (!s) return nullptr;
  {
    std::lock_guard<std::mutex> g(s->endLock);
    s->stop = true;
  }
  s->WakeReaders();
  if (t && t->IsCurrent()) {
    // Called from a dispatch on the receive thread: the thread ends when the
    // dispatch returns, without touching the line again.
    bool ok = s->CloseLine();
    std::lock_guard<std::mutex> g(s->endLock);
    s->orphan = std::move(t);
    *result = ok ? 0 : VEXO_ERR_TRANSPORT;
    return nullptr;
  }
  if (t && !s->ended.Wait(kStopWaitMs)) {
    std::lock_guard<std::mutex> g(s->endLock);
    if (!s->exited) {
      s->closeOnExit = true;
      s->orphan = std::move(t);
      return s;
    }
  }
  if (t) t->Join();
  *result = s->CloseLine() ? 0 : VEXO_ERR_TRANSPORT;
  return nullptr;
}

int PortUSB::Write(const char* data, int len) {
  // A frame is short; a negative or oversized count is refused, not wrapped.
  if (!data || len <= 0 || len > 0xFFFF) return 0;
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> g(sessionLock);
    s = session;
  }
  if (!s) return 0;
  std::lock_guard<std::mutex> g(s->writeLock);
  if (s->lineClosed) return 0;
  size_t taken = s->line.Write(data, size_t(len));
  return taken == size_t(len) ? len : 0;
}

int PortUSB::WriteFrame(const uint8_t* frame, int len) {
  return Write(reinterpret_cast<const char*>(frame), len) == len ? 0 : VEXO_ERR_TRANSPORT;
}

int PortUSB::BuildCommand(uint8_t* out, int cmd, int address, int value, bool is32) {
  uint8_t* c = out;
  *c++ = SOH;
  *c++ = uint8_t(cmd);
  PutEscaped(c, address >> 8);
  PutEscaped(c, address);
  if (cmd != DriveCommand::Read) {
    PutEscaped(c, value);
    PutEscaped(c, value >> 8);
    if (is32) {
      PutEscaped(c, value >> 16);
      PutEscaped(c, value >> 24);
    }
  }
  *c++ = ETX;
  return int(c - out);
}

int PortUSB::SendCommand(int cmd) {
  RecursiveLock::Guard g(requestLock);
  const uint8_t frame[3] = {SOH, uint8_t(cmd), ETX};
  return WriteFrame(frame, 3);
}

int PortUSB::WriteShort(int address, int value, bool noSave) {
  RecursiveLock::Guard g(requestLock);
  uint8_t frame[MaxCommandFrame];
  int n = BuildCommand(frame, noSave ? DriveCommand::WriteNoSave : DriveCommand::WriteSave, address, value, false);
  return WriteFrame(frame, n);
}

int PortUSB::WriteLong(int address, int value, bool noSave) {
  RecursiveLock::Guard g(requestLock);
  uint8_t frame[MaxCommandFrame];
  int n = BuildCommand(frame, noSave ? DriveCommand::WriteNoSave : DriveCommand::WriteSave, address, value, true);
  return WriteFrame(frame, n);
}

int PortUSB::SendCommandEx(int cmd, int address, int value) {
  RecursiveLock::Guard g(requestLock);
  uint8_t frame[MaxCommandFrame];
  int n = BuildCommand(frame, cmd, address, value, true);
  return WriteFrame(frame, n);
}

void PortUSB::GetName(char* out) {
  // The name and its NUL only: a host may size its buffer to the name.
  if (out) memcpy(out, name, strnlen(name, sizeof name - 1) + 1);
}

int PortUSB::EncodeCANFrame(char* out, int function, int node_, const char* data, int len, int* outLen) {
  if (!out) return 0;
  // A CAN frame carries at most 8 data bytes.
  if (!data || len < 0) len = 0;
  if (len > kMaxCANData) len = kMaxCANData;
  int identifier = ((function & 0x1F) << 6) | (node_ & 7);
  uint8_t* start = reinterpret_cast<uint8_t*>(out);
  uint8_t* c = start;
  *c++ = SOH;
  *c++ = CANToGateway;
  PutEscaped(c, identifier);
  PutEscaped(c, identifier >> 8);
  for (int i = 0; i < len; i++) PutEscaped(c, data[i]);
  *c++ = ETX;
  if (outLen) *outLen = int(c - start);
  return 0;
}

int PortUSB::DecodeCANFrame(const char* in, int len, CANPacket* out) {
  if (!out) return 0;
  out->id = 0;
  out->len = 0;
  if (!in || len <= 2) return 0;
  const uint8_t* frame = reinterpret_cast<const uint8_t*>(in);
  // The body runs from byte 2 to the first ETX; byte len - 1 is the frame's
  // ETX and never data, even where it is something else.
  const uint8_t* end = frame + 2;
  const uint8_t* limit = frame + len - 1;
  while (end < limit && *end != ETX) end++;
  const uint8_t* c = frame + 2;
  // One body byte: 0x1A x is x - 0x40; a 0x1A without its partner is a
  // corrupt end and yields nothing.
  auto next = [&](uint8_t* b) {
    if (c >= end) return false;
    if (*c == ESC) {
      if (c + 1 >= end) {
        c = end;
        return false;
      }
      *b = uint8_t(c[1] - 0x40);
      c += 2;
      return true;
    }
    *b = *c++;
    return true;
  };
  uint8_t lo = 0, hi = 0;
  next(&lo);
  next(&hi);
  out->id = ((uint32_t(hi & 7) << 8) | lo) << 21;
  int n = 0;
  uint8_t b;
  while (n < kMaxCANData && next(&b)) out->data[n++] = b;
  out->len = uint8_t(n);
  return 0;
}

namespace {
// The decode step of the receive loop: reads what the source holds into
// buf behind blen (never more than the room left), then hands every
// complete frame to DispatchReply unless the session has stopped. Returns
// what the source returned; *stopped tells whether a dispatch closed the
// port (then nothing of the port may be touched any more).
template <class Read>
int DecodeStep(PortUSB* port, Session& s, uint8_t* buf, int* blen, Datagram& dgram, Read&& read, bool* stopped) {
  int room = ReceiveRoom(blen, ReceiveBufferSize);
  int n = read(buf + *blen, room);
  if (n <= 0) return n;
  *blen += n;
  *stopped = false;
  while (!*stopped && ExtractFrame(buf, blen, &dgram)) {
    // Under the registry's lock a Close has either happened (stop is set
    // and nothing goes out) or waits for this dispatch to end.
    *stopped = !DispatchReplyPrepared(port, [&](int* slot, Datagram* d) {
      *slot = s.slot;
      *d = dgram;
      return s.EnterDispatch();
    });
    if (!*stopped) s.LeaveDispatch();
    // A handler may have closed the port (and the port may be gone): only
    // the session is touched from here on.
    if (s.stop) *stopped = true;
  }
  return n;
}

// Delivers what a reading host thread handed over, in order, unless the
// session has stopped; *stopped as for DecodeStep. Needs no turn on the line.
void DeliverHanded(Session& s, bool* stopped) {
  s.handed.Deliver([&] { return !*stopped && s.EnterDispatch(); }, [&] { s.LeaveDispatch(); });
  if (s.stop) *stopped = true;
}
}  // namespace

void PortUSB::ReceiveFrom(ByteSource read, void* context) {
  if (!read) return;
  Session s;
  s.slot = deviceSlot;
  bool stopped = false;
  auto source = [&](uint8_t* dest, int room) { return read(context, dest, room); };
  while (!stopped && DecodeStep(this, s, s.buf, &s.blen, s.dgram, source, &stopped) > 0) {
  }
}

bool PortUSB::WaitReply(Requests::Request* r, int timeoutMs) {
  return r->event.Wait(0) || SendAndWaitReply(r, [] { return true; }, timeoutMs);
}

bool PortUSB::SendAndWaitReply(Requests::Request* r, const std::function<bool()>& send, int timeoutMs) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> g(sessionLock);
    s = session;
  }
  // The receive thread is reading (or this is it, in a dispatch): the reply
  // comes by its hand-over.
  if (!s || !s->TakeForHost()) return send() && r->event.Wait(timeoutMs);
  if (!send()) {
    s->GiveBack();
    return false;
  }
  const int64_t deadline = Clock::NowMs() + timeoutMs;
  auto line = [&s](uint8_t* dest, int room) { return s->line.Read(dest, size_t(room)); };
  bool got = DirectRead::ReadUntilReply(r, &s->handed, deadline, [&](int leftMs) {
    if (s->stop) return false;
    SerialPort::WaitResult w = s->line.WaitReadableDirect(leftMs);
    if (w == SerialPort::TimedOut) return true;
    // Woken (a Close) or a broken line: the receive thread's to handle.
    if (w != SerialPort::Readable) return false;
    bool stopped = false;
    return DecodeStep(this, *s, s->buf, &s->blen, s->dgram, line, &stopped) > 0 && !stopped;
  });
  s->GiveBack();
  // Closed meanwhile: no reply will be dispatched any more.
  if (got || s->stop) return got;
  return DirectRead::WaitRest(r, deadline);
}

bool PortUSB::HostReading() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> g(sessionLock);
    s = session;
  }
  return s && s->role.HostReading();
}

int PortUSBReadThread(PortUSB* port, std::shared_ptr<Session> s) {
  auto line = [&s](uint8_t* dest, int room) { return s->line.Read(dest, size_t(room)); };
  s->handed.BindToThisThread();
  bool stopped = false;
  while (!s->stop && !stopped) {
    // No polling after a reply: a busy poll of 150 us here cost more CPU
    // than the whole exchange and gained nothing measurable.
    unsigned turns = s->role.HostTurns();
    SerialPort::WaitResult w = s->line.WaitReadable(-1);
    // A hung-up line: the wait lasts its pause, so the loop does not spin.
    if (w == SerialPort::Failed) s->line.WaitWake(kPollMs);
    if (s->stop) break;
    // While a host thread reads, deliver what it hands over, and wait.
    ReadingRole::Turn turn;
    do {
      DeliverHanded(*s, &stopped);
      turn = stopped ? ReadingRole::Stopped : s->role.WaitTurn();
    } while (turn == ReadingRole::HandOver);
    if (turn != ReadingRole::Taken) break;
    // Handed over before the host gave the line back: older than what the
    // line holds now.
    DeliverHanded(*s, &stopped);
    // A host thread that read meanwhile may have taken what woke us.
    bool readable = w == SerialPort::Readable && (s->role.HostTurns() == turns || s->line.InputQueued());
    int n = 1;
    if (!stopped && readable) n = DecodeStep(port, *s, s->buf, &s->blen, s->dgram, line, &stopped);
    s->role.ReleaseReceiver();
    if (!stopped && n <= 0) {
      // Readable yet nothing to read: the line is hung up or broken. Nothing
      // is read in this pass, and the pass lasts its time so as not to spin.
      s->line.WaitWake(kPollMs);
    }
  }
  s->handed.End();
  std::unique_ptr<Thread> self;
  {
    std::lock_guard<std::mutex> g(s->endLock);
    s->exited = true;
    self = std::move(s->orphan);
    if (s->closeOnExit) s->CloseLine();
  }
  s->ended.Set();
  // Our own Thread object, handed over by a Close that did not wait:
  // destroying it here lets the thread end detached.
  self.reset();
  return 0;
}
