#pragma once
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/Datagram.h"
#include "core/Port.h"
#include "platform/RecursiveLock.h"
#include "platform/Thread.h"
#include "transport/ethernet/SPSDataConsumer.h"

class AddressRecord;
class SPSSocket;
struct CANPacket;

// The Port of a drive, or of a CAN gateway drive, on TCP port 50023.
// Messages to the drive: 14 cmd aH aL V0 V1 [V2 V3] X, the bare 14 cmd X,
// and for a gateway 16 I0..I3 L D0.. X; from it: 15 t aH aL V0 V1 [V2 V3] X
// and relayed CAN frames 17 I0..I3 L D0.. X (X: XOR of the bytes before).
//
// Threads and locks:
// - Host threads (and a program read's dispatch) send under writeLock; a
//   gateway's 0x16 frames take the same lock, so messages never interleave.
// - The socket's receive thread runs OnData, ParseMessage and DumpCANFrame;
//   rxBuffer and rxCount are its alone. It takes dumpLock only while it
//   writes a dump line and leaves it before DispatchReply takes the
//   registry's lock. StartDump/StopDump run on host threads under dumpLock.
// - Open runs the connect on a connect thread and waits at most 1000 ms;
//   openLock_ serialises Open, and the next Open (or the destructor) joins
//   the previous connect thread, whose connect is bounded. A Close cancels a
//   connect still in flight (SPSSocket generations), so a connection that
//   comes up after Open gave up is closed at once. Open called on the
//   receive thread (a host callback) lets the old connection go first, so
//   the connect never waits for the thread that waits for it.
// - GetName writes the name and its NUL only.
// Lock order: registry lock, then writeLock (a handler may send; handlers
// now run outside the registry's lock).
class PortEthernet : public Port, public SPSDataConsumer {
 public:
  static constexpr int TcpPort = 50023;
  static constexpr int OpenLimitMs = 1000;

  PortEthernet(const AddressRecord* record, int slot, const char* name);
  ~PortEthernet() override;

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
  // out must hold len + 7 bytes; at most 8 data bytes are packed.
  int EncodeCANFrame(char* out, int function, int node, const char* data, int len, int* outLen) override;
  int DecodeCANFrame(const char* in, int len, CANPacket* out) override;
  // Receives on the calling thread while the receive thread is idle.
  bool WaitReply(Requests::Request* r, int timeoutMs) override;
  bool SendAndWaitReply(Requests::Request* r, const std::function<bool()>& send, int timeoutMs) override;
  int StartDump(const char* path) override;
  int StopDump() override;

  void OnData(int index, const char* msg, int len) override;
  void OnStateChange(int, int) override {}

  // Takes the whole message in msg[0 .. *len-1] into out and sets *len to 0;
  // false when *len is 0 and for a message that is no reply of a length its
  // type allows (ReplyLengthFits) and no relayed CAN frame of exactly 7 + L
  // bytes (L at most 8). Fields a message does not carry are -1 (address,
  // value) and 0 (rawLength, shortReply).
  bool ParseMessage(const uint8_t* msg, int* len, Datagram* out);
  void DumpCANFrame(const uint8_t* msg, int len);

  SPSSocket* GetSocket() const { return socket; }
  const AddressRecord* GetRecord() const { return record; }

  uint8_t rxBuffer[2048];
  int rxCount = 0;
  int deviceSlot;
  SPSSocket* socket;
  AddressRecord* record;
  RecursiveLock writeLock;
  RecursiveLock dumpLock;
  FILE* dumpFile = nullptr;
  uint8_t isRouter;

 private:
  static int ConnectThread(PortEthernet* port, unsigned generation);
  Thread connectThread_;
  std::mutex openLock_;
};

// The CAN frame of a gateway message without its type byte and checksum:
// I0..I3 (packed identifier, least significant first), len & 0x0F, and the
// data. Nodes above 7 use the extended form. *outLen = len + 5.
int PackCANFrame(uint8_t* out, int function, int node, const char* data, int len, int* outLen);
// Unpacks the bytes after a 0x17 type byte (avail of them) into a CANPacket.
// Reads nothing past avail: a frame cut short keeps the data bytes present
// and is marked damaged (flags bits 0 and 1), as is a wrong checksum.
int UnpackCANFrame(const uint8_t* in, int avail, CANPacket* out);
