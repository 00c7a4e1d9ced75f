// ThreadSanitizer reads these when this program runs under it: libdbus
// (behind Avahi's service-discovery library) takes its own two locks in
// either order while closing a connection; not this project's code.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() { return "deadlock:libdbus-1.so\n"; }
