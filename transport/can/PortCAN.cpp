/*
 * Forwards each operation of one drive's port to its CAN channel, loading channel_ afresh on every
 * call so that a port cut loose by DetachChannel simply skips the work. The write methods pack
 * small byte frames themselves: the command byte, then the address high byte before the low byte,
 * then the value with its least significant byte first. All of them go out through SendBytes.
 * Dumps are handed to the carrier of a gateway channel, and DetachChannel clears channel_ in the
 * table's ports under the registry's lock.
 */
#include "transport/can/PortCAN.h"

#include <cstdio>

#include "core/Device.h"
#include "core/DeviceTable.h"
#include "core/DirectReplyChannel.h"
#include "core/RequestRegistry.h"
#include "core/VDispatcherCAN.h"
#include "transport/can/RetranslatorCAN.h"
#include "vexo.h"

// A null channel leaves chName empty, so node 5 is named ":5".
PortCAN::PortCAN(int nodeNumber, VDispatcherCAN* channel) : channel_(channel) {
  node = nodeNumber;
  char chName[32] = {};
  if (channel) channel->GetName(chName);
  char text[64];
  snprintf(text, sizeof text, "%s:%d", chName, nodeNumber);
  SetName(text);
}

int PortCAN::Open() {
  if (VDispatcherCAN* ch = channel_.load()) ch->Open();
  return 0;
}

int PortCAN::Close() {
  if (VDispatcherCAN* ch = channel_.load()) ch->Close();
  return 0;
}

int PortCAN::Write(const char*, int) { return 0; }

int PortCAN::BuildCommand(uint8_t*, int, int, int, bool) { return VEXO_ERR_NOT_OFFERED; }

int PortCAN::SendBytes(const uint8_t* data, int len) {
  VDispatcherCAN* ch = channel_.load();
  if (!ch) return VEXO_ERR_TRANSPORT;
  // Whatever the channel's Send returns is passed on, and any exception it throws becomes
  // VEXO_ERR_TRANSPORT instead of reaching the host.
  try {
    return ch->Send(node, data, len);
  } catch (...) {
    return VEXO_ERR_TRANSPORT;
  }
}

int PortCAN::SendCommand(int cmd) {
  uint8_t b[1] = {uint8_t(cmd)};
  return SendBytes(b, 1);
}

// Only the low 16 bits of value are sent: address 0x1234 and value 0x0102 give 07 12 34 02 01, or
// 13 12 34 02 01 with noSave.
int PortCAN::WriteShort(int address, int value, bool noSave) {
  uint8_t b[5] = {uint8_t(noSave ? 0x13 : 0x07), uint8_t(address >> 8), uint8_t(address), uint8_t(value),
                  uint8_t(value >> 8)};
  return SendBytes(b, 5);
}

int PortCAN::WriteLong(int address, int value, bool noSave) {
  uint8_t b[7] = {uint8_t(noSave ? 0x13 : 0x07), uint8_t(address >> 8), uint8_t(address), uint8_t(value),
                  uint8_t(value >> 8),           uint8_t(value >> 16),  uint8_t(value >> 24)};
  return SendBytes(b, 7);
}

// This is the same layout as WriteLong, with cmd in place of the store or no-save byte.
int PortCAN::SendCommandEx(int cmd, int address, int value) {
  uint8_t b[7] = {uint8_t(cmd),         uint8_t(address >> 8), uint8_t(address),    uint8_t(value),
                  uint8_t(value >> 8), uint8_t(value >> 16),  uint8_t(value >> 24)};
  return SendBytes(b, 7);
}

// dynamic_cast of a null channel yields null, so a detached port falls back to Port's wait.
bool PortCAN::SendAndWaitReply(Requests::Request* r, const std::function<bool()>& send, int timeoutMs) {
  if (auto* direct = dynamic_cast<DirectReplyChannel*>(channel_.load()))
    return direct->SendAndWaitReply(r, send, timeoutMs);
  return Port::SendAndWaitReply(r, send, timeoutMs);
}

// With a three-digit node, "CAN.127 on " is 11 characters; 31 characters of description plus the
// NUL then fill exactly 43, so nothing is cut.
void PortCAN::GetName(char* out) {
  char desc[32] = {};
  if (VDispatcherCAN* ch = channel_.load()) ch->GetDescription(desc);
  // A gateway's description takes up to 31 characters: out holds
  // DisplayNameSize bytes (the host's GetPortName buffer).
  snprintf(out, DisplayNameSize, "CAN.%d on %s", node, desc);
}

void PortCAN::RaisePriority() {
  if (VDispatcherCAN* ch = channel_.load()) ch->ModifyPriority();
}

void PortCAN::LowerPriority() {
  if (VDispatcherCAN* ch = channel_.load()) ch->ModifyPriority();
}

namespace {
// The carrier of the gateway that channel tunnels through, or null.
Port* GatewayCarrier(VDispatcherCAN* channel) {
  auto* gateway = dynamic_cast<RetranslatorCAN*>(channel);
  return gateway ? gateway->Carrier() : nullptr;
}
}  // namespace

int PortCAN::StartDump(const char* path) {
  Port* carrier = GatewayCarrier(channel_.load());
  return carrier ? carrier->StartDump(path) : VEXO_ERR_NOT_OFFERED;
}

int PortCAN::StopDump() {
  Port* carrier = GatewayCarrier(channel_.load());
  return carrier ? carrier->StopDump() : VEXO_ERR_NOT_OFFERED;
}

void PortCAN::DetachChannel(VDispatcherCAN* channel) {
  // A null channel would match every port that has no CAN channel, so it is refused.
  if (!channel) return;
  PendingRequests.Lock();
  for (int s = 0; s < DeviceTable::Slots; s++) {
    Device* dev = DeviceTable::At(s);
    if (!dev || !dev->port || dev->port->GetCANDispatcher() != channel) continue;
    // A port that only reports this dispatcher without being a PortCAN keeps its channel.
    if (PortCAN* p = dynamic_cast<PortCAN*>(dev->port)) p->channel_ = nullptr;
  }
  PendingRequests.Unlock();
}
