#include "remote/FindTransportServer.h"

#include <avahi-common/simple-watch.h>

#include "platform/Clock.h"

namespace {
// The daemon going away during a look-up ends it.
void ClientState(AvahiClient*, AvahiClientState state, void* userdata) {
  if (state == AVAHI_CLIENT_FAILURE) static_cast<BrowseInfo*>(userdata)->failed = true;
}

// The poll loop of one look-up: until a batch of events has brought a
// reply, the browse or the daemon fails, or the deadline passes. A batch is
// what the client has already read: the events it hands over one per
// immediate iteration; the first immediate iteration without an event ends
// it, so of several replies read together the last one wins.
void RunUntilReply(AvahiSimplePoll* poll, BrowseInfo& info, int64_t deadlineMs) {
  while (!info.failed) {
    const int64_t left = deadlineMs - Clock::NowMs();
    if (left <= 0) return;
    const long before = info.events;
    const bool draining = info.found;
    if (avahi_simple_poll_iterate(poll, draining ? 0 : int(left)) != 0) return;
    if (draining && info.events == before) return;
  }
}
}  // namespace

void AvahiBrowseReply(AvahiServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, const char* name,
                      const char*, const char*, AvahiLookupResultFlags, void* userdata) {
  BrowseInfo* info = static_cast<BrowseInfo*>(userdata);
  if (!info) return;
  info->events++;
  switch (event) {
    case AVAHI_BROWSER_NEW:
    case AVAHI_BROWSER_REMOVE:
      if (!name) return;
      info->found = true;
      info->name = name;
      return;
    case AVAHI_BROWSER_FAILURE:
      info->failed = true;
      return;
    default:  // the cache's end, "all for now": no reply, keep waiting
      return;
  }
}

bool FindTransportServer(std::string* name) {
  const int64_t deadline = Clock::NowMs() + kBrowseWaitMs;
  BrowseInfo info;
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  if (!poll) return false;
  // Without AVAHI_CLIENT_NO_FAIL: a daemon that is not there fails the
  // client at once instead of being waited for.
  int error = 0;
  AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0), ClientState, &info, &error);
  if (!client || info.failed) {
    if (client) avahi_client_free(client);
    avahi_simple_poll_free(poll);
    return false;
  }
  AvahiServiceBrowser* browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                           "_devazadu._tcp", nullptr, AvahiLookupFlags(0),
                                                           AvahiBrowseReply, &info);
  if (!browser) {
    avahi_client_free(client);
    avahi_simple_poll_free(poll);
    return false;
  }
  RunUntilReply(poll, info, deadline);
  avahi_service_browser_free(browser);
  avahi_client_free(client);
  avahi_simple_poll_free(poll);
  if (name) *name = info.name;
  return info.found;
}
