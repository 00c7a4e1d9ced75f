// The browse callback, and a browse that the DNS service-discovery library
// refuses (no daemon reachable). Look-ups against a real Avahi: e2e.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "remote/FindTransportServer.h"

namespace {
TEST(BrowseReply, TakesTheLastReplyWithoutAnError) {
  struct Reply {
    DNSServiceErrorType error;
    const char* name;
  };
  struct Case {
    std::vector<Reply> replies;
    bool found;
    std::string name;
  } const cases[] = {
      {{{0, "vexo-ts"}}, true, "vexo-ts"},
      {{{0, "first"}, {0, "second"}}, true, "second"},
      {{{kDNSServiceErr_Unknown, "broken"}}, false, ""},
      {{{0, "good"}, {kDNSServiceErr_NoSuchName, "bad"}}, true, "good"},
      {{}, false, ""},
  };
  for (const Case& c : cases) {
    BrowseInfo info;
    for (const Reply& r : c.replies)
      DNSSDBrowseReply(nullptr, 0, 0, r.error, r.name, "_devazadu._tcp.", "local.", &info);
    EXPECT_EQ(c.found, info.found);
    EXPECT_EQ(c.name, info.name);
  }
}

TEST(FindTransportServer, RefusedBrowseEndsAtOnceAndKeepsTheName) {
  // No system bus here: the library refuses the browse.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vexo-no-bus", 1);
  setenv("AVAHI_COMPAT_NOWARN", "1", 1);
  std::string name = "kept";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(FindTransportServer(&name));
  EXPECT_EQ("kept", name);
  // "At once" means well before the look-up's own 2 s bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(kBrowseWaitMs));
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}
}  // namespace
