/* Finds the drives, lists them, reads and writes a few parameters and
 * streams one for about a second. Uses only vexo.h.
 *
 * usage: scan [stream-parameter [write-parameter]]   (default: pos gain)
 * The description file tree*.dev is looked for beside this program, or in
 * $VEXO_DEVICE_DIR. */
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

#include "vexo.h"

static atomic_int streamed;
static _Atomic double lastValue;

/* Runs on the library's receive thread: keep it short, call nothing back. */
static void OnStreamed(int slot, int address, double value, const unsigned char *raw, int rawLength) {
  (void)slot;
  (void)address;
  (void)raw;
  (void)rawLength;
  atomic_store(&lastValue, value);
  atomic_fetch_add(&streamed, 1);
}

static void Pause(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

int main(int argc, char **argv) {
  const char *streamName = argc > 1 ? argv[1] : "pos";
  const char *writeName = argc > 2 ? argv[2] : "gain";

  if (InitParser() != 1) {
    fprintf(stderr, "scan: set-up failed\n");
    return 1;
  }
  int found = EnumDevices(false);
  printf("found %d device(s)\n", found);

  for (int h = 1; h <= found; h++) {
    char port[43] = "";
    GetPortName(h, port);
    /* The scan may leave a link closed (a TCP drive, a gateway's carrier). */
    OpenPort(h);
    double value = 0;
    int r = ReadVal(h, streamName, &value);
    printf("  handle %d on %s: %s = %g (result %d)\n", h, port, streamName, value, r);
  }

  int failed = 0;
  if (found > 0) {
    const int h = 1;
    double before = 0, after = 0;
    int r = ReadVal(h, writeName, &before);
    printf("handle %d: %s reads %g (result %d)\n", h, writeName, before, r);
    r = WriteVal(h, writeName, before + 10);
    printf("handle %d: %s := %g (result %d)\n", h, writeName, before + 10, r);
    r = ReadVal(h, writeName, &after);
    printf("handle %d: %s reads %g (result %d)\n", h, writeName, after, r);
    if (r != VEXO_OK || after != before + 10) failed = 1;
    r = WriteValNoSave(h, streamName, 1.5);
    printf("handle %d: %s := 1.5 without saving (result %d)\n", h, streamName, r);

    r = AddParamToStream(h, streamName, OnStreamed);
    if (r == VEXO_OK) r = StartStream(h);
    printf("handle %d: streaming %s for a second (result %d)\n", h, streamName, r);
    Pause(1000);
    StopStream(h);
    RemoveParamFromStream(h, streamName);
    int n = atomic_load(&streamed);
    printf("handle %d: %d value(s) streamed, the last %g\n", h, n, atomic_load(&lastValue));
    if (r != VEXO_OK || n == 0) failed = 1;
  }

  CloseParser();
  if (failed) fprintf(stderr, "scan: a step failed\n");
  return failed;
}
