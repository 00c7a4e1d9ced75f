#pragma once
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>

#include <string>

// Finding the transport server by DNS service discovery: a browse for
// "_devazadu._tcp" through the Avahi daemon's own client interface (its
// Bonjour compatibility layer would warn on the host's stderr); the
// instance name that answers is the server's multicast-DNS host name
// (without ".local"). The look-up browses only: it neither resolves the
// instance nor reads its port. Its own wait is bounded by kBrowseWaitMs;
// the client's calls to the daemon are bounded by D-Bus's reply time-out
// (no daemon at all fails at once).
//
// Threads: everything runs on the caller's thread (the callbacks run
// inside the look-up's own poll loop); a look-up keeps no state beyond its
// call, so look-ups on two threads would not meet (the scan makes them one
// at a time anyway).

// The result of one look-up.
struct BrowseInfo {
  std::string name;
  bool found = false;
  bool failed = false;  // the daemon gave up the browse or the connection
  long events = 0;      // browse events so far (a batch ends when none come)
};

// How long a look-up waits for a reply at most.
constexpr int kBrowseWaitMs = 2000;

// True when a reply named a server; *name then holds it (empty when no
// reply came within kBrowseWaitMs). No daemon, or a refused browse, gives
// false at once and leaves *name as it was.
bool FindTransportServer(std::string* name);

// The browse callback; userdata is the look-up's BrowseInfo. Every event
// that names an instance (one appearing or going away) is a reply and
// overwrites the name, so the last one wins; a failure ends the look-up.
void AvahiBrowseReply(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                      AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                      AvahiLookupResultFlags flags, void* userdata);
