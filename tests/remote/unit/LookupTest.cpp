// The browse callback, and a look-up without a daemon to ask. Look-ups
// against a real Avahi: e2e.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "remote/FindTransportServer.h"

namespace {
TEST(BrowseReply, TakesTheLastReplyThatNamesAnInstance) {
  struct Reply {
    AvahiBrowserEvent event;
    const char* name;
  };
  struct Case {
    std::vector<Reply> replies;
    bool found;
    std::string name;
    bool failed;
  } const cases[] = {
      {{{AVAHI_BROWSER_NEW, "vexo-ts"}}, true, "vexo-ts", false},
      {{{AVAHI_BROWSER_NEW, "first"}, {AVAHI_BROWSER_NEW, "second"}}, true, "second", false},
      // One going away is a reply as well.
      {{{AVAHI_BROWSER_NEW, "first"}, {AVAHI_BROWSER_REMOVE, "gone"}}, true, "gone", false},
      // The cache's end and "all for now" name nobody.
      {{{AVAHI_BROWSER_CACHE_EXHAUSTED, nullptr}, {AVAHI_BROWSER_ALL_FOR_NOW, nullptr}}, false, "", false},
      {{{AVAHI_BROWSER_FAILURE, nullptr}}, false, "", true},
      {{{AVAHI_BROWSER_NEW, "good"}, {AVAHI_BROWSER_FAILURE, nullptr}}, true, "good", true},
      {{}, false, "", false},
  };
  for (const Case& c : cases) {
    BrowseInfo info;
    for (const Reply& r : c.replies)
      AvahiBrowseReply(nullptr, 1, AVAHI_PROTO_INET, r.event, r.name, "_devazadu._tcp", "local",
                       AvahiLookupResultFlags(0), &info);
    EXPECT_EQ(c.found, info.found);
    EXPECT_EQ(c.name, info.name);
    EXPECT_EQ(c.failed, info.failed);
    EXPECT_EQ(long(c.replies.size()), info.events);
  }
}

TEST(FindTransportServer, NoDaemonEndsAtOnceAndKeepsTheName) {
  // No system bus here, so no daemon: the look-up gives up without waiting
  // for one (and prints nothing).
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vexo-no-bus", 1);
  std::string name = "kept";
  auto t0 = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(FindTransportServer(&name));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ("kept", name);
  // "At once": well before the 2 s that a look-up waits for replies.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}
}  // namespace
