#pragma once

// Loading a library at run time (dlopen in place of LoadLibraryA).
// Threads: the caller serialises load and unload of one library.
class SharedLibrary {
 public:
  // Null when the library cannot be loaded; name is searched on the normal
  // library search path unless it holds a '/'.
  static void* Open(const char* name);
  // Null when the library has no such symbol.
  static void* Symbol(void* module, const char* name);
  // Non-zero when the library was freed (FreeLibrary's sense); 0 for null.
  static int Close(void* module);
  // Keeps the module that holds address loaded until the process ends
  // (a later unload of it does nothing). False when that fails.
  static bool PinModuleOf(const void* address);
};
