/*
 * Thin dlfcn wrappers that turn null arguments into a null or zero result before the loader is
 * reached.
 */
#include "platform/SharedLibrary.h"

#include <dlfcn.h>

void* SharedLibrary::Open(const char* name) {
  if (!name) return nullptr;
  // RTLD_NOW resolves every symbol at load, so an unresolvable library fails here rather than at a
  // later call.
  return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

void* SharedLibrary::Symbol(void* module, const char* name) {
  if (!module || !name) return nullptr;
  return dlsym(module, name);
}

int SharedLibrary::Close(void* module) {
  if (!module) return 0;
  return dlclose(module) == 0 ? 1 : 0;
}

bool SharedLibrary::PinModuleOf(const void* address) {
  Dl_info info;
  if (!dladdr(address, &info) || !info.dli_fname) return false;
  // A second reference that is never given back, marked never to unload.
  return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}
