// The soak's host program: scans every link the runner started, then for
// SECONDS streams one parameter from every handle while a thread per handle
// reads another, each handle's values made distinct beforehand. Counts every
// value and reply; a failed read is a lost reply, a value of another handle
// is a misrouted one. Samples resident memory and descriptors.
//   usage: soak_host SECONDS MIN_DEVICES
// Prints the figures; exit 0 when nothing was lost or misrouted and memory
// and descriptors stayed flat.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "vexo.h"

namespace {
constexpr int kMax = 16;
std::atomic<long> streamed[kMax];
std::atomic<long> streamMisrouted{0};
std::atomic<long> streamLate[kMax];  // values that came after StopStream
std::atomic<bool> stopped{false};

double StreamValue(int handle) { return handle + 0.25; }
double ReadValue(int handle) { return 100 + handle; }

void VEXO_CALLBACK_CONV OnValue(int slot, int, double value, const unsigned char*, int) {
  // The slot a value arrives under is its device's: the value tells which
  // device sent it.
  int h = slot + 1;
  if (slot < 0 || slot >= kMax || std::fabs(value - StreamValue(h)) > 1e-3) {
    streamMisrouted++;
    return;
  }
  streamed[slot]++;
  if (stopped) streamLate[slot]++;
}

int Fds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n - 1;
}

long RssKb() {
  long pages = 0, rss = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
  fclose(f);
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const double seconds = atof(argv[1]);
  const int minDevices = atoi(argv[2]);
  InitParser();
  const int found = EnumDevices(false);
  printf("soak: %d devices\n", found);
  for (int h = 1; h <= found; h++) {
    char name[43] = {};
    GetPortName(h, name);
    OpenPort(h);
    int w1 = WriteValNoSave(h, "gain", ReadValue(h));
    int w2 = WriteValNoSave(h, "pos", StreamValue(h));
    int a = AddParamToStream(h, "pos", OnValue);
    int s = StartStream(h);
    printf("  %2d %-28s write %d %d stream %d %d\n", h, name, w1, w2, a, s);
  }
  std::atomic<bool> run{true};
  std::vector<long> reads(found + 1), lost(found + 1), misread(found + 1);
  std::vector<std::thread> readers;
  for (int h = 1; h <= found; h++)
    readers.emplace_back([&, h] {
      while (run) {
        double v = 0;
        int r = ReadVal(h, "gain", &v);
        reads[h]++;
        if (r != VEXO_OK)
          lost[h]++;
        else if (std::fabs(v - ReadValue(h)) > 1e-6)
          misread[h]++;
      }
    });
  // Memory and descriptors once everything runs, then at the end.
  const auto start = std::chrono::steady_clock::now();
  auto until = [&](double s) { return start + std::chrono::milliseconds(long(s * 1000)); };
  std::this_thread::sleep_until(until(seconds * 0.25 < 5 ? seconds * 0.25 : 5));
  const long rss0 = RssKb();
  const int fds0 = Fds();
  std::vector<long> before(found);
  for (int i = 0; i < found; i++) before[i] = streamed[i].load();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(until(seconds));
  const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long rss1 = RssKb();
  const int fds1 = Fds();
  run = false;
  for (auto& t : readers) t.join();
  for (int h = 1; h <= found; h++) StopStream(h);
  stopped = true;

  long totalReads = 0, totalLost = 0, totalMisread = 0, totalStreamed = 0;
  bool silentStream = false;
  for (int h = 1; h <= found; h++) {
    long s = streamed[h - 1].load() - before[h - 1];
    printf("  %2d reads %ld lost %ld misrouted %ld, values %.0f/s\n", h, reads[h], lost[h], misread[h], s / span);
    totalReads += reads[h];
    totalLost += lost[h];
    totalMisread += misread[h];
    totalStreamed += streamed[h - 1].load();
    if (s == 0) silentStream = true;
  }
  CloseParser();
  printf("soak: %.0f s, %ld reads (%ld lost, %ld misrouted), %ld values (%ld misrouted), RSS %ld -> %ld kB, "
         "descriptors %d -> %d\n",
         seconds, totalReads, totalLost, totalMisread, totalStreamed, streamMisrouted.load(), rss0, rss1, fds0, fds1);
  bool ok = found >= minDevices && totalLost == 0 && totalMisread == 0 && streamMisrouted == 0 && !silentStream &&
            fds1 <= fds0 && rss1 - rss0 < 4096;
  printf("soak: %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}
