// A private HOME for the whole test binary, so that nothing touches the real home directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace brevik::testing {

inline const std::string& testHome() {
  static const std::string home = [] {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "brevik-config-test-XXXXXX").string();
    std::string dir = ::mkdtemp(tmpl.data());
    ::setenv("HOME", dir.c_str(), 1);
    // Removed when the test binary ends, not when a death-test child does.
    static const pid_t owner = ::getpid();
    static const std::string* toRemove = new std::string(dir);
    std::atexit([] {
      if (::getpid() == owner) {
        std::error_code ec;
        std::filesystem::remove_all(*toRemove, ec);
      }
    });
    return dir;
  }();
  return home;
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace brevik::testing
