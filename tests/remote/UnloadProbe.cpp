// Loads libvexo.so as a host does, sets it up, scans (the remote channels'
// receive threads start), tears it down and unloads it, then lives on for
// a while: any thread of the library still running would now crash the
// process.  usage: remote_unload_probe LIBRARY MIN_DEVICES
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  auto init = reinterpret_cast<int (*)()>(dlsym(lib, "InitParser"));
  auto scan = reinterpret_cast<int (*)(int)>(dlsym(lib, "EnumDevices"));
  auto close = reinterpret_cast<int (*)()>(dlsym(lib, "CloseParser"));
  if (!init || !scan || !close) return 4;
  init();
  int found = scan(0);
  close();
  if (dlclose(lib) != 0) return 5;
  struct timespec t = {0, 600 * 1000000L};
  nanosleep(&t, nullptr);
  printf("found %d, unloaded\n", found);
  return found >= atoi(argv[2]) ? 0 : 6;
}
