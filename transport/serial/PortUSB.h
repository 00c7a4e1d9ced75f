#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/Port.h"
#include "platform/RecursiveLock.h"

class Thread;
class PortUSB;

namespace PortUSBDetail {
struct Session;
}

// The receive thread's procedure: reads the line, cuts frames and hands each
// reply to DispatchReply under the port's device slot. Returns 0 at its end.
int PortUSBReadThread(PortUSB* port, std::shared_ptr<PortUSBDetail::Session> session);

// The link to a drive on a serial or USB-serial port.
//
// Threads and locks:
// - Host threads call the command operations (SendCommand, WriteShort,
//   WriteLong, SendCommandEx) under `requestLock`, which is held around the
//   write of their frame; Write takes the session's `writeLock` around the
//   hand-over to the driver. Order: requestLock, then writeLock. A direct
//   Write (a gateway's CAN frame) takes writeLock only, so it never splits a
//   command frame.
//   Receive threads may call the command operations too (a program read
//   sends its next command from inside a dispatch).
// - One receive thread per open port (PortUSBReadThread). It reads the line
//   and owns the receive buffer, except while a host thread in
//   SendAndWaitReply (or WaitReply) has taken the reading over (the
//   session's ReadingRole; before it sends, so that its reply cannot wake
//   the receive thread first): that thread then reads and decodes; each
//   reply is matched as it comes (one that matches nothing is dropped),
//   the host delivers its own, and what matched others goes at once to the
//   receive thread (the session's HandedReplies), which is woken in its
//   wait for input or for its turn, delivers it and waits again without
//   taking the line (see DirectRead). The receive thread is not woken for
//   the host's own reply (its wait is disarmed meanwhile).
//   Dispatches take the request registry's lock for the match step;
//   handlers and host callbacks run after that lock is let go, on the
//   receive thread only.
//   The role's lock is taken alone; the host's turn takes writeLock; the
//   hand-over queue's lock is taken inside the registry's.
// - Open and Close are serialised by `lifeLock`, which is never held while
//   the receive thread is waited for. Close from a host thread stops the
//   receive thread (stop flag and wake-up) and waits for it before the line
//   is closed, so no closed handle is ever used; if the thread is held up in
//   a dispatch longer than a bound (the closer may hold the registry's lock),
//   the thread is left to close the line itself as it ends; the destructor
//   then waits until the dispatch under way has returned (it passes the
//   port to the handlers), so the port is never freed under it. Close on the
//   receive thread itself (a host callback) closes the line at once; the
//   thread then ends without touching it again. Either way the old thread
//   dispatches nothing more, so a new Open never shares the port with it.
// - `sessionLock` guards `session` and `reader`, which Write and Open/Close
//   share; it is held only to copy or swap them.
class PortUSB : public Port {
 public:
  // Names longer than this do not fit the device path and are refused.
  static constexpr size_t MaxPortName = 11;

  PortUSB(int slot, const char* comName);
  ~PortUSB() override;

  int Open() override;
  int Close() override;
  int Write(const char* data, int len) override;
  int BuildCommand(uint8_t* out, int cmd, int address, int value, bool is32) override;
  int SendCommand(int cmd) override;
  int WriteShort(int address, int value, bool noSave) override;
  int WriteLong(int address, int value, bool noSave) override;
  int SendCommandEx(int cmd, int address, int value) override;
  VDispatcherCAN* GetCANDispatcher() override { return nullptr; }
  void GetName(char* out) override;
  void RaisePriority() override {}
  void LowerPriority() override {}
  // out must hold 23 bytes (SerialFrame::MaxCANFrame); at most 8 data bytes
  // are sent.
  int EncodeCANFrame(char* out, int function, int node, const char* data, int len, int* outLen) override;
  // Reads at most 8 data bytes and never past the frame's ETX or len.
  int DecodeCANFrame(const char* in, int len, CANPacket* out) override;

  // Reads the line on the calling thread while the receive thread is idle.
  bool WaitReply(Requests::Request* r, int timeoutMs) override;
  bool SendAndWaitReply(Requests::Request* r, const std::function<bool()>& send, int timeoutMs) override;

  bool Running() const { return running.load(); }
  // true while a host thread reads the line in WaitReply (diagnostics).
  bool HostReading();

  // The receive loop's decode step fed from a byte source instead of the
  // line (for fuzzing the real path): read(dest, room) stores at most room
  // bytes and returns how many; 0 or less ends the feed. Every complete
  // frame is dispatched as the receive thread dispatches it.
  using ByteSource = int (*)(void* context, uint8_t* dest, int room);
  void ReceiveFrom(ByteSource read, void* context);

  const int deviceSlot;

 private:
  friend int PortUSBReadThread(PortUSB* port, std::shared_ptr<PortUSBDetail::Session> session);
  int WriteFrame(const uint8_t* frame, int len);
  // Close's work (its result in *result); the session when its thread was
  // left running, else null.
  std::shared_ptr<PortUSBDetail::Session> CloseSession(int* result);

  std::string comName;  // the whole name, even where Port::name is shorter
  RecursiveLock requestLock;
  std::mutex lifeLock;
  std::mutex sessionLock;
  std::atomic<uint8_t> running{0};
  std::shared_ptr<PortUSBDetail::Session> session;
  std::unique_ptr<Thread> reader;
};
