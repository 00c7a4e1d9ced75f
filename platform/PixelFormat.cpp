/*
 * Records each pixel-format call under one mutex and answers with a configurable format; Last
 * copies the record out, so a caller gets a consistent snapshot.
 */
#include "platform/PixelFormat.h"

#include <mutex>

namespace {
std::mutex recordLock;
PixelFormat::Record record;
int offered = 1;
}  // namespace

void PixelFormat::SetOffered(int format) {
  std::lock_guard<std::mutex> g(recordLock);
  offered = format;
}

int PixelFormat::ChooseFormat(void* deviceContext, const PIXELFORMATDESCRIPTOR* pfd) {
  std::lock_guard<std::mutex> g(recordLock);
  record.chooseCalls++;
  record.lastDeviceContext = deviceContext;
  if (pfd) record.lastDescriptor = *pfd;
  // A null device context gets 0, whatever format is offered.
  return deviceContext ? offered : 0;
}

bool PixelFormat::SetFormat(void* deviceContext, int format, const PIXELFORMATDESCRIPTOR* pfd) {
  std::lock_guard<std::mutex> g(recordLock);
  record.setCalls++;
  record.lastDeviceContext = deviceContext;
  record.lastFormat = format;
  if (pfd) record.lastDescriptor = *pfd;
  // Fails for a null context or a format of 0 or below, but the call is still recorded.
  return deviceContext != nullptr && format > 0;
}

PixelFormat::Record PixelFormat::Last() {
  std::lock_guard<std::mutex> g(recordLock);
  return record;
}
