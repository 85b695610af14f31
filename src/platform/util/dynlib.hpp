// A shared library opened at run time, and its functions looked up by name.
//
//   auto lib = DynamicLibrary::open("libexample.so.1");
//   if (!lib) return fail(lib.error());
//   int (*init)() = nullptr;
//   if (!lib->bind(init, "example_init")) ...
//
// A library opened here stays loaded for the rest of the process: the pointers bound from it are
// kept in tables that live as long as the process does.
#pragma once

#include "util/error.hpp"

namespace brevik {

class DynamicLibrary {
 public:
  // Opens the library `soname` (resolving every symbol now, none made global). Fails with
  // "unable to load <soname>: <loader's reason>" (Internal).
  [[nodiscard]] static Result<DynamicLibrary> open(const char* soname);

  // Points `fn` at the library's function `name`; false (and `fn` null) when it has none.
  template <typename F>
  bool bind(F& fn, const char* name) const {
    fn = reinterpret_cast<F>(symbol(name));
    return fn != nullptr;
  }

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* symbol(const char* name) const;

  void* handle_;
};

}  // namespace brevik
