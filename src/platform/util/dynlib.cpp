/*
 * Loads a shared library with dlopen and finds its functions with dlsym; open() reads dlerror()
 * straight after a failure, since a later dl call could replace the message.
 */
#include "util/dynlib.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

namespace brevik {

Result<DynamicLibrary> DynamicLibrary::open(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail(fmt::format("unable to load {}: {}", soname, why ? why : "unknown error"),
                ErrorKind::Internal);
  }
  return DynamicLibrary(handle);
}

void* DynamicLibrary::symbol(const char* name) const {
  return ::dlsym(handle_, name);
}

}  // namespace brevik
