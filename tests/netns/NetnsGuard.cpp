// Linked into every test program that can send on a network (the scan's UDP
// broadcast, TCP to simulated drives). Started by hand outside
// scripts/netns-run, such a program runs itself again inside it before any
// test starts, so nothing it sends can reach this machine's interfaces.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

// The variable that the runner sets (a program can name another runner).
#ifndef VEXO_NETNS_MARK
#define VEXO_NETNS_MARK "VEXO_NETNS"
#endif

namespace {
struct NetnsGuard {
  NetnsGuard(int argc, char** argv) {
    const char* inside = getenv(VEXO_NETNS_MARK);
    if (inside && strcmp(inside, "1") == 0) return;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) Refuse();
    self[n] = 0;
    std::vector<char*> args;
    args.push_back(const_cast<char*>(VEXO_NETNS_RUN));
    args.push_back(self);
    for (int i = 1; i < argc; i++) args.push_back(argv[i]);
    args.push_back(nullptr);
    fprintf(stderr, "running inside %s\n", VEXO_NETNS_RUN);
    fflush(stderr);
    execv(VEXO_NETNS_RUN, args.data());
    Refuse();
  }
  [[noreturn]] static void Refuse() {
    fprintf(stderr, "this test program sends on a network: run it with %s\n", VEXO_NETNS_RUN);
    _exit(77);
  }
};

// glibc passes argc and argv to initialisers in .init_array.
void RunGuard(int argc, char** argv, char**) { static NetnsGuard guard(argc, argv); }
__attribute__((section(".init_array"), used)) void (*const runGuard)(int, char**, char**) = &RunGuard;
}  // namespace
