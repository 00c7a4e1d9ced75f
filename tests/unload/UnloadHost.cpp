// A host program that loads libvexo.so, scans, opens every handle and
// streams from it, calls CloseParser, unloads the library and lives on:
// no thread of the library may remain and no callback may arrive after the
// unload (a thread left behind would return into unmapped code and crash).
//   usage: unload_host LIBRARY MIN_DEVICES [PARAMETER]
// Prints one line of figures; exit 0 when all holds.
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <thread>

namespace {
std::atomic<long> values{0};

void OnValue(int, int, double, const unsigned char*, int) { values++; }

int Tasks() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

void SleepMs(long ms) {
  timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

template <class F>
F Get(void* lib, const char* name) {
  return reinterpret_cast<F>(dlsym(lib, name));
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* param = argc > 3 ? argv[3] : "pos";
  // A sanitizer's runtime starts a thread of its own with the first thread
  // of the process: the baseline counts it.
  std::thread([] {}).join();
  const int tasksBefore = Tasks();
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  using Callback = void (*)(int, int, double, const unsigned char*, int);
  auto init = Get<int (*)()>(lib, "InitParser");
  auto scan = Get<int (*)(bool)>(lib, "EnumDevices");
  auto close = Get<int (*)()>(lib, "CloseParser");
  auto open = Get<int (*)(int)>(lib, "OpenPort");
  auto add = Get<int (*)(int, const char*, Callback)>(lib, "AddParamToStream");
  auto start = Get<int (*)(int)>(lib, "StartStream");
  if (!init || !scan || !close || !open || !add || !start) return 4;
  init();
  const int found = scan(false);
  int streaming = 0;
  for (int h = 1; h <= found; h++) {
    open(h);
    if (add(h, param, OnValue) == 0 && start(h) == 0) streaming++;
  }
  // Values from every link before anything is torn down.
  for (int i = 0; i < 1000 && values.load() < 20L * streaming; i++) SleepMs(10);
  const long beforeClose = values.load();
  close();
  SleepMs(300);
  const long afterClose = values.load() - beforeClose;
  const int tasksLoaded = Tasks();
  if (dlclose(lib) != 0) return 5;
  const bool unloaded = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) == nullptr;
  const int tasksUnloaded = Tasks();
  const long atUnload = values.load();
  // Live on while the drives go on sending.
  SleepMs(600);
  const long afterUnload = values.load() - atUnload;
  const int tasksLater = Tasks();
  printf("found %d, streaming %d, values %ld, %ld in 300 ms after CloseParser, threads %d loaded / %d unloaded "
         "/ %d later (%d before load), %ld values after unload, %s\n",
         found, streaming, beforeClose, afterClose, tasksLoaded, tasksUnloaded, tasksLater, tasksBefore,
         afterUnload, unloaded ? "unloaded" : "STILL LOADED");
  bool ok = found >= atoi(argv[2]) && streaming == found && unloaded && tasksUnloaded == tasksBefore &&
            tasksLater == tasksBefore && afterUnload == 0;
  return ok ? 0 : 1;
}
