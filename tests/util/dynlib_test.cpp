/*
 * Loads the C library by its Linux name to show that DynamicLibrary binds a function it has, and
 * checks the result and error text when a function or a whole library is absent.
 */
#include "util/dynlib.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace brevik {
namespace {

TEST(DynamicLibrary, BindsWhatTheLibraryHas) {
  auto lib = DynamicLibrary::open("libc.so.6");
  ASSERT_TRUE(lib) << lib.error().message();
  size_t (*length)(const char*) = nullptr;
  ASSERT_TRUE(lib->bind(length, "strlen"));
  EXPECT_EQ(length("four"), 4u);
  // Starts out non-null, so the null check below proves that a failed bind clears the pointer.
  void (*none)() = reinterpret_cast<void (*)()>(&std::strlen);
  EXPECT_FALSE(lib->bind(none, "no_such_function_anywhere"));
  EXPECT_EQ(none, nullptr);
}

TEST(DynamicLibrary, SaysWhyALibraryDidNotLoad) {
  auto lib = DynamicLibrary::open("libbrevik-absent.so.9");
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error().kind(), ErrorKind::Internal);
  // rfind from position 0 tests for a prefix; what follows it is the loader's own text, which
  // varies by system.
  EXPECT_EQ(lib.error().message().rfind("unable to load libbrevik-absent.so.9: ", 0), 0u)
      << lib.error().message();
}

}  // namespace
}  // namespace brevik
