#pragma once
#include <atomic>
#include <cstdint>
#include <functional>

class VDispatcherCAN;
namespace Requests {
class Request;
}
struct CANPacket;

// One link to one drive. The core talks to drives only through these
// operations, in this order, and never knows which link lies beneath.
// The last five answer -704 unless a link offers them.
//
// Threads: operations are called from host threads (exports, scans) and from
// receive threads (a program read sends its next command from inside the
// reply dispatch), so a link's send path must never take the request
// registry's lock. refCount is atomic; the other fields are written before
// the port is shared.
class Port {
 public:
  Port();
  virtual ~Port();

  virtual int Open() = 0;
  virtual int Close() = 0;
  virtual int Write(const char* data, int len) = 0;
  virtual int BuildCommand(uint8_t* out, int cmd, int address, int value, bool is32) = 0;
  virtual int SendCommand(int cmd) = 0;
  virtual int WriteShort(int address, int value, bool noSave) = 0;
  virtual int WriteLong(int address, int value, bool noSave) = 0;
  virtual int SendCommandEx(int cmd, int address, int value) = 0;
  virtual VDispatcherCAN* GetCANDispatcher() = 0;
  // out must hold 43 bytes: a CAN node names itself with its channel's
  // description, longer than name.
  virtual void GetName(char* out) = 0;
  virtual void RaisePriority() = 0;
  virtual void LowerPriority() = 0;
  virtual int EncodeCANFrame(char* out, int function, int node, const char* data, int len, int* outLen);
  virtual int DecodeCANFrame(const char* in, int len, CANPacket* out);
  virtual int UploadFirmware(const char* path);
  // The CAN traffic dump: a TCP link writes what its gateway relays; a CAN
  // node behind a gateway forwards to the gateway's carrier.
  virtual int StartDump(const char* path);
  virtual int StopDump();
  // Waits at most timeoutMs for the reply to r, a read the calling host
  // thread sent: true when it came. A link that can reads its line on the
  // calling thread meanwhile instead of leaving it to its receive thread.
  virtual bool WaitReply(Requests::Request* r, int timeoutMs);
  // send() (false: not sent), then WaitReply. A link whose host thread reads
  // its own reply takes the line over before it sends, so the reply can
  // never wake the receive thread first.
  virtual bool SendAndWaitReply(Requests::Request* r, const std::function<bool()>& send, int timeoutMs);

  void AddRef() { refCount++; }
  // Drops one holder; deletes the port when none is left. Returns the count.
  int Release();
  // Stores at most sizeof name - 1 characters.
  void SetName(const char* text);

  // Atomic: the EtherCAT mailbox thread reads it while host threads open
  // and close the port.
  std::atomic<uint8_t> open{1};
  char name[35] = {};
  int slot = -1;
  int node = -1;
  std::atomic<int> refCount{0};
};
