#pragma once
#include <dns_sd.h>

#include <string>

// Finding the transport server by DNS service discovery: a browse for
// "_devazadu._tcp"; the instance name that answers is the server's
// multicast-DNS host name (without ".local").
//
// Threads: everything runs on the caller's thread (the reply callback runs
// inside DNSServiceProcessResult); the browse state is process-wide and
// unlocked, so look-ups are made one at a time (the scan's thread).

// The result of one look-up.
struct BrowseInfo {
  std::string name;
  bool found = false;
};

// How long a look-up waits for a reply at most.
constexpr int kBrowseWaitMs = 2000;

// True when a reply named a server; *name then holds it (empty when no
// reply came). A refused browse gives false at once and leaves *name as
// it was.
bool FindTransportServer(std::string* name);

// The browse callback; context is the look-up's BrowseInfo. A reply with
// an error code is ignored; each accepted reply overwrites the name.
void DNSSD_API DNSSDBrowseReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                                DNSServiceErrorType error, const char* serviceName, const char* regType,
                                const char* replyDomain, void* context);

// Processes the browse's batches until one has carried a reply, processing
// fails, or kBrowseWaitMs have passed since the start.
void DNSSDEventLoop();
