// The soak's host program: scans every link the runner started, then for
// SECONDS streams one parameter from every handle while a thread per handle
// reads two others in turn ("gain", "limit", "gain", ...), each handle's
// values made distinct beforehand. Counts every value and reply; a failed
// read is a lost reply, a value of another handle a misrouted one, and the
// poison value -31337 (which no parameter holds) a stray or late reply that
// reached a read it did not answer.
//   usage: soak_host SECONDS MIN_DEVICES [LATE_EVERY]
// LATE_EVERY > 0: the drives send poison replies (vexo-sim --poison-replies
// 0x103,0x104,S,LATE_EVERY) and answer every LATE_EVERY-th read of "gain"
// after the library has given it up; a failed read of exactly those is
// expected (counted as late), any other failure is lost. After such a time-out
// the reader reads "limit", whose answer comes after the late one, so the late
// reply has come and gone before "gain" is read again. Unasked replies are for
// "limit" and come just before an answer for "gain", while no read of "limit"
// waits; the streamed "pos" is never used for them.
// Prints the figures; exit 0 when nothing was lost, misrouted or poisoned
// and memory and descriptors stayed flat.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "vexo.h"

namespace {
constexpr int kMax = 16;
std::atomic<long> streamed[kMax];
std::atomic<long> streamMisrouted{0};
std::atomic<long> streamLate[kMax];  // values that came after StopStream
std::atomic<bool> stopped{false};

// Read in turn; the drives answer every LATE_EVERY-th read of the first late.
const char* const kRead[2] = {"gain", "limit"};
constexpr double kPoison = -31337;

double StreamValue(int handle) { return handle + 0.25; }
double ReadValue(int handle, int which) { return (which ? 200 : 100) + handle; }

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
  const long lateEvery = argc > 3 ? atol(argv[3]) : 0;
  InitParser();
  const int found = EnumDevices(false);
  printf("soak: %d devices%s\n", found, lateEvery > 0 ? ", drives send poison replies" : "");
  std::vector<std::string> names(found + 1);
  for (int h = 1; h <= found; h++) {
    char name[43] = {};
    GetPortName(h, name);
    names[h] = name;
    OpenPort(h);
    int w1 = WriteValNoSave(h, kRead[0], ReadValue(h, 0));
    int w2 = WriteValNoSave(h, kRead[1], ReadValue(h, 1));
    int w3 = WriteValNoSave(h, "pos", StreamValue(h));
    int a = AddParamToStream(h, "pos", OnValue);
    int s = StartStream(h);
    printf("  %2d %-28s write %d %d %d stream %d %d\n", h, name, w1, w2, w3, a, s);
  }
  std::atomic<bool> run{true};
  std::vector<long> reads(found + 1), lost(found + 1), misread(found + 1), poisoned(found + 1), late(found + 1);
  std::vector<long> poisonedFirst(found + 1);  // of which reads of kRead[0] (late answers)
  std::vector<std::thread> readers;
  for (int h = 1; h <= found; h++)
    readers.emplace_back([&, h] {
      long firstReads = 0;  // reads of kRead[0], counted from 1 as the drive counts them
      for (int which = 0; run; which ^= 1) {
        double v = 0;
        int r = ReadVal(h, kRead[which], &v);
        reads[h]++;
        if (which == 0) firstReads++;
        if (r != VEXO_OK) {
          if (which == 0 && lateEvery > 0 && firstReads % lateEvery == 0 && r == VEXO_ERR_NO_REPLY)
            late[h]++;
          else
            lost[h]++;
        } else if (v == kPoison) {
          poisoned[h]++;
          if (which == 0) poisonedFirst[h]++;
        } else if (std::fabs(v - ReadValue(h, which)) > 1e-6) {
          misread[h]++;
        }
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

  long totalReads = 0, totalLost = 0, totalMisread = 0, totalPoisoned = 0, totalLate = 0, totalStreamed = 0;
  bool silentStream = false;
  for (int h = 1; h <= found; h++) {
    long s = streamed[h - 1].load() - before[h - 1];
    printf("  %2d %-24s reads %ld lost %ld misrouted %ld poisoned %ld (%s %ld) late %ld, values %.0f/s\n", h,
           names[h].c_str(), reads[h], lost[h], misread[h], poisoned[h], kRead[0], poisonedFirst[h], late[h],
           s / span);
    totalReads += reads[h];
    totalLost += lost[h];
    totalMisread += misread[h];
    totalPoisoned += poisoned[h];
    totalLate += late[h];
    totalStreamed += streamed[h - 1].load();
    if (s == 0) silentStream = true;
  }
  CloseParser();
  printf("soak: %.0f s, %ld reads (%ld lost, %ld misrouted, %ld poisoned, %ld late answers waited out), "
         "%ld values (%ld misrouted), RSS %ld -> %ld kB, descriptors %d -> %d\n",
         seconds, totalReads, totalLost, totalMisread, totalPoisoned, totalLate, totalStreamed,
         streamMisrouted.load(), rss0, rss1, fds0, fds1);
  // With the drives misbehaving, a run that never met a late answer tested
  // nothing of it.
  const bool lateSeen = lateEvery == 0 || totalLate > 0;
  if (!lateSeen) printf("soak: no late answer came: the drives did not misbehave\n");
  bool ok = found >= minDevices && lateSeen && totalLost == 0 && totalMisread == 0 && totalPoisoned == 0 &&
            streamMisrouted == 0 && !silentStream && fds1 <= fds0 && rss1 - rss0 < 4096;
  printf("soak: %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}
