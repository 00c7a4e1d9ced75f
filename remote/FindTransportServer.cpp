#include "remote/FindTransportServer.h"

#include "platform/Clock.h"
#include "platform/SocketWait.h"

namespace {
DNSServiceRef BrowseRef = nullptr;
const uint32_t BrowseInterface = 0;  // every interface
bool BrowseStop = false;
BrowseInfo* CurrentBrowse = nullptr;
}  // namespace

void DNSSD_API DNSSDBrowseReply(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error,
                                const char* serviceName, const char*, const char*, void* context) {
  BrowseInfo* info = static_cast<BrowseInfo*>(context);
  if (error != kDNSServiceErr_NoError || !info || !serviceName) return;
  info->found = true;
  info->name = serviceName;
}

void DNSSDEventLoop() {
  const int fd = BrowseRef ? DNSServiceRefSockFD(BrowseRef) : -1;
  const int64_t end = Clock::NowMs() + kBrowseWaitMs;
  // The library makes the socket readable for batches without a reply too
  // (the first after a few milliseconds): a batch ends the look-up only when
  // it carried a reply.
  while (!BrowseStop) {
    int64_t left = end - Clock::NowMs();
    if (left <= 0) break;
    SocketWait::Result r = SocketWait::Readable(fd, int(left));
    if (r != SocketWait::Ready) break;
    if (DNSServiceProcessResult(BrowseRef) != kDNSServiceErr_NoError) break;
    if (CurrentBrowse && CurrentBrowse->found) break;
  }
  BrowseStop = true;
}

bool FindTransportServer(std::string* name) {
  BrowseInfo info;
  BrowseStop = false;
  BrowseRef = nullptr;
  DNSServiceErrorType err = DNSServiceBrowse(&BrowseRef, 0, BrowseInterface, "_devazadu._tcp", "",
                                             DNSSDBrowseReply, &info);
  if (err != kDNSServiceErr_NoError || !BrowseRef) {
    BrowseRef = nullptr;
    return false;
  }
  CurrentBrowse = &info;
  DNSSDEventLoop();
  CurrentBrowse = nullptr;
  DNSServiceRefDeallocate(BrowseRef);
  BrowseRef = nullptr;
  if (name) *name = info.name;
  return info.found;
}
