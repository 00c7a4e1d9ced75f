/*
 * Provides the behaviour shared by every link. The optional operations answer
 * VEXO_ERR_NOT_OFFERED, waiting for a reply blocks on the request's event, and the port's lifetime
 * follows refCount.
 */
#include "core/Port.h"

#include <cstring>

#include "core/Request.h"
#include "vexo.h"

Port::Port() = default;
Port::~Port() = default;

int Port::EncodeCANFrame(char*, int, int, const char*, int, int*) { return VEXO_ERR_NOT_OFFERED; }
int Port::DecodeCANFrame(const char*, int, CANPacket*) { return VEXO_ERR_NOT_OFFERED; }
int Port::UploadFirmware(const char*) { return VEXO_ERR_NOT_OFFERED; }
int Port::StartDump(const char*) { return VEXO_ERR_NOT_OFFERED; }
int Port::StopDump() { return VEXO_ERR_NOT_OFFERED; }
// DeliverEach sets this event after the handler has taken the reply.
bool Port::WaitReply(Requests::Request* r, int timeoutMs) { return r->event.Wait(timeoutMs); }
bool Port::SendAndWaitReply(Requests::Request* r, const std::function<bool()>& send, int timeoutMs) {
  // When sending fails, there is no wait and the result is false.
  return send() && WaitReply(r, timeoutMs);
}

int Port::Release() {
  int left = --refCount;
  // The count starts at 0, so a Release without a matching AddRef also deletes the port.
  if (left <= 0) delete this;
  return left;
}

void Port::SetName(const char* text) {
  // Clearing first keeps the name terminated whatever strncpy copies.
  memset(name, 0, sizeof name);
  if (text) strncpy(name, text, sizeof name - 1);
}
