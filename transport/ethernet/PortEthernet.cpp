#include "transport/ethernet/PortEthernet.h"

#include <cstring>

#include "core/ReplyLength.h"
#include "core/RequestRegistry.h"
#include "platform/Event.h"
#include "core/CANPacket.h"
#include "transport/ethernet/AddressRecord.h"
#include "transport/ethernet/SPSSocket.h"
#include "vexo.h"

namespace {
constexpr uint8_t ToDrive = 0x14;
constexpr uint8_t FromDrive = 0x15;
constexpr uint8_t CANToGateway = 0x16;
constexpr uint8_t CANFromGateway = 0x17;
constexpr uint8_t DamagedFlags = 0x03;

void PutByte(uint8_t*& cursor, uint8_t b) { *cursor++ = b; }
uint8_t GetByte(const uint8_t*& cursor) { return *cursor++; }

uint8_t Xor(const uint8_t* p, int n) {
  uint8_t x = 0;
  for (int i = 0; i < n; i++) x ^= p[i];
  return x;
}
}  // namespace

int PackCANFrame(uint8_t* out, int function, int node, const char* data, int len, int* outLen) {
  if (len < 0 || !data) len = 0;
  if (len > 8) len = 8;  // a CAN frame holds 8 bytes; the caller's room is sized for that
  uint32_t id;
  if (node > 7)
    id = (uint32_t(function & 0x7FFF) << 14) | uint32_t(node & 0x7F) | 0x80000000u;
  else
    id = (uint32_t(function & 0x1F) << 6) | uint32_t(node & 7);
  uint8_t* c = out;
  for (int i = 0; i < 4; i++) PutByte(c, uint8_t(id >> (8 * i)));
  PutByte(c, uint8_t(len & 0x0F));
  for (int i = 0; i < len; i++) PutByte(c, uint8_t(data[i]));
  if (outLen) *outLen = int(c - out);
  return 0;
}

int UnpackCANFrame(const uint8_t* in, int avail, CANPacket* out) {
  const uint8_t* c = in;
  const uint8_t* end = in + (avail > 0 ? avail : 0);
  uint8_t x = CANFromGateway;
  bool cut = false;
  uint8_t idb[4] = {};
  for (int i = 0; i < 4; i++) {
    if (c < end) {
      idb[i] = GetByte(c);
      x ^= idb[i];
    } else {
      cut = true;
    }
  }
  uint32_t packed = uint32_t(idb[0]) | uint32_t(idb[1]) << 8 | uint32_t(idb[2]) << 16 | uint32_t(idb[3]) << 24;
  if (idb[3] & 0x80) {
    uint32_t ext = packed & 0x1FFFFFFF;
    out->id = ((ext >> 18) << 21) | (ext & 0x3FFFF) | 0x80000;
  } else {
    out->id = ((uint32_t(idb[1] & 7) << 8) | idb[0]) << 21;
  }
  uint8_t l = 0;
  if (c < end) {
    l = GetByte(c);
    x ^= l;
  } else {
    cut = true;
  }
  int n = l > 8 ? 8 : l;
  int got = 0;
  memset(out->data, 0, sizeof out->data);
  while (got < n && c < end) {
    out->data[got] = GetByte(c);
    x ^= out->data[got];
    got++;
  }
  if (got < n) cut = true;
  out->len = uint8_t(got);
  if (c < end) {
    if (GetByte(c) != x) out->flags |= DamagedFlags;
  } else {
    cut = true;
  }
  if (cut) out->flags |= DamagedFlags;
  return 0;
}

PortEthernet::PortEthernet(const AddressRecord* rec, int slot, const char* portName)
    : deviceSlot(slot),
      socket(rec ? rec->GetSocket() : nullptr),
      record(new AddressRecord()),
      isRouter(rec ? rec->router : 0) {
  if (rec) record->Assign(*rec);
  if (socket) socket->AddRef();
  SetName(portName);
  this->slot = slot;
  memset(rxBuffer, 0, sizeof rxBuffer);
}

PortEthernet::~PortEthernet() {
  {
    std::lock_guard<std::mutex> g(openLock_);
    connectThread_.Join();
  }
  if (socket) {
    // The receive thread must not deliver to a port that is gone.
    if (socket->Consumer() == this) {
      socket->SetConsumer(nullptr);
      socket->Close();
    }
    if (socket->Release()) delete socket;
  }
  StopDump();
  delete record;
}

int PortEthernet::ConnectThread(PortEthernet* port, unsigned generation) {
  if (!port || !port->socket) return -1;
  return port->socket->Connect(port->record->GetText(), TcpPort, generation);
}

int PortEthernet::Open() {
  if (!socket) return VEXO_ERR_SEND_OR_OPEN;
  // Opened from inside a delivery (a host callback on the receive thread):
  // the connect thread must not wait for this thread to end, so the old
  // connection is let go here, where the thread only detaches itself.
  if (socket->OnReceiveThread()) socket->Close();
  std::lock_guard<std::mutex> g(openLock_);
  connectThread_.Join();  // an earlier attempt; its connect is bounded
  struct Attempt {
    Event done{true, false};
    int result = -1;
  };
  auto attempt = std::make_shared<Attempt>();
  unsigned generation = socket->Generation();
  // Consumer first, so that nothing the drive sends right away is lost.
  socket->SetConsumer(this);
  if (!connectThread_.Start([this, attempt, generation] {
        attempt->result = ConnectThread(this, generation);
        attempt->done.Set();
      })) {
    return VEXO_ERR_SEND_OR_OPEN;
  }
  if (!attempt->done.Wait(OpenLimitMs)) {
    Close();  // cancels the connect, and closes a connection that comes up late
    return VEXO_ERR_TRANSPORT;
  }
  connectThread_.Join();  // done: nothing is left running behind a finished Open
  if (attempt->result != 0) {
    Close();
    return VEXO_ERR_SEND_OR_OPEN;
  }
  return 0;
}

bool PortEthernet::WaitReply(Requests::Request* r, int timeoutMs) {
  return socket ? socket->WaitReply(r, timeoutMs) : Port::WaitReply(r, timeoutMs);
}
bool PortEthernet::SendAndWaitReply(Requests::Request* r, const std::function<bool()>& send, int timeoutMs) {
  return socket ? socket->SendAndWaitReply(r, send, timeoutMs) : Port::SendAndWaitReply(r, send, timeoutMs);
}

int PortEthernet::Close() {
  if (socket) socket->Close();
  return 0;
}

int PortEthernet::Write(const char* data, int len) {
  RecursiveLock::Guard g(writeLock);
  if (socket) socket->Send(data, len, 0);
  return int(uint16_t(len));
}

int PortEthernet::BuildCommand(uint8_t* out, int cmd, int address, int value, bool is32) {
  int n = 0;
  out[n++] = ToDrive;
  out[n++] = uint8_t(cmd);
  out[n++] = uint8_t(address >> 8);
  out[n++] = uint8_t(address);
  out[n++] = uint8_t(value);
  out[n++] = uint8_t(value >> 8);
  if (is32) {
    out[n++] = uint8_t(value >> 16);
    out[n++] = uint8_t(value >> 24);
  }
  out[n] = Xor(out, n);
  return n + 1;
}

int PortEthernet::SendCommand(int cmd) {
  uint8_t m[3] = {ToDrive, uint8_t(cmd), 0};
  m[2] = Xor(m, 2);
  return Write(reinterpret_cast<const char*>(m), 3) == 3 ? 0 : VEXO_ERR_TRANSPORT;
}

int PortEthernet::WriteShort(int address, int value, bool noSave) {
  uint8_t m[9];
  int n = BuildCommand(m, noSave ? 0x13 : 0x07, address, value, false);
  Write(reinterpret_cast<const char*>(m), n);
  return 0;
}

int PortEthernet::WriteLong(int address, int value, bool noSave) {
  uint8_t m[9];
  int n = BuildCommand(m, noSave ? 0x13 : 0x07, address, value, true);
  Write(reinterpret_cast<const char*>(m), n);
  return 0;
}

int PortEthernet::SendCommandEx(int cmd, int address, int value) {
  uint8_t m[9];
  int n = BuildCommand(m, cmd, address, value, true);
  Write(reinterpret_cast<const char*>(m), n);
  return 0;
}

void PortEthernet::GetName(char* out) {
  // The name and its NUL, no more: the caller's buffer need not hold more.
  if (out) memcpy(out, name, strnlen(name, sizeof name - 1) + 1);
}

int PortEthernet::EncodeCANFrame(char* out, int function, int node, const char* data, int len, int* outLen) {
  uint8_t* o = reinterpret_cast<uint8_t*>(out);
  o[0] = CANToGateway;
  int packed = 0;
  PackCANFrame(o + 1, function, node, data, len, &packed);
  o[1 + packed] = Xor(o, 1 + packed);
  if (outLen) *outLen = packed + 2;
  return 0;
}

int PortEthernet::DecodeCANFrame(const char* in, int len, CANPacket* out) {
  if (!in || len < 1 || uint8_t(in[0]) != CANFromGateway) return VEXO_ERR_TRANSPORT;
  return UnpackCANFrame(reinterpret_cast<const uint8_t*>(in) + 1, len - 1, out);
}

int PortEthernet::StartDump(const char* path) {
  RecursiveLock::Guard g(dumpLock);
  // A dump already running ends first: its file is closed, not leaked.
  if (dumpFile) fclose(dumpFile);
  dumpFile = path ? fopen(path, "w") : nullptr;
  return 0;
}

int PortEthernet::StopDump() {
  RecursiveLock::Guard g(dumpLock);
  if (dumpFile) {
    fclose(dumpFile);
    dumpFile = nullptr;
  }
  return 0;
}

void PortEthernet::DumpCANFrame(const uint8_t* msg, int len) {
  RecursiveLock::Guard g(dumpLock);
  if (!dumpFile || len < 6) return;
  uint32_t id = uint32_t(msg[1]) | uint32_t(msg[2]) << 8 | uint32_t(msg[3]) << 16 | uint32_t(msg[4]) << 24;
  int count = msg[5];
  if (count > len - 6) count = len - 6;  // the length byte may promise more than came
  fprintf(dumpFile, "%4x ", id);
  for (int i = 0; i < count; i++) fprintf(dumpFile, "%2x ", msg[6 + i]);
  fprintf(dumpFile, "\n");
  fflush(dumpFile);
}

bool PortEthernet::ParseMessage(const uint8_t* msg, int* len, Datagram* out) {
  if (*len <= 0) {
    *len = 0;
    return false;
  }
  *out = Datagram();
  out->address = -1;
  out->value = -1;
  out->type = msg[0];
  // Only replies and relayed CAN frames of a length their kind allows are
  // handed on: anything else is noise and must not reach a handler (a
  // type-13 request, say, takes any address).
  int n = *len;
  *len = 0;
  if (msg[0] == CANFromGateway) {
    // The dump records whatever the gateway relayed, as it came.
    DumpCANFrame(msg, n);
    if (n < 7 || msg[5] > 8 || n != 7 + msg[5]) return false;
    out->SetRaw(msg, n);
    return true;
  }
  if (msg[0] != FromDrive || n < 3 || !ReplyLengthFits(msg[1], n - 3) || n > int(sizeof out->raw)) return false;
  out->type = msg[1];
  if (n == 7 || n == 9) {
    out->address = msg[2] * 256 + msg[3];
    if (n == 7)
      out->value = int16_t(uint16_t(msg[4] | msg[5] << 8));
    else
      out->value = int32_t(uint32_t(msg[4]) | uint32_t(msg[5]) << 8 | uint32_t(msg[6]) << 16 | uint32_t(msg[7]) << 24);
  }
  out->SetRaw(msg, n);
  return true;
}

void PortEthernet::OnData(int, const char* msg, int len) {
  if (!msg || len <= 0) return;
  if (len > int(sizeof rxBuffer) - rxCount) return;  // cannot happen: messages are at most 128 bytes
  memcpy(rxBuffer + rxCount, msg, size_t(len));
  rxCount += len;
  // Every parse takes the whole buffer: one Datagram per message. Nothing of
  // the port is touched after the dispatch, where a handler may have closed
  // and reopened the link, so a new receive thread may be running already.
  Datagram d;
  if (ParseMessage(rxBuffer, &rxCount, &d)) DispatchReply(deviceSlot, d, this);
}
