// Scratch directories and fixed clocks for the logger tests.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace brevik::testing {

inline std::string scratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "brevik-log-test-XXXXXX").string();
  // mkdtemp writes the folder's final name over the six X characters, so it needs a writable
  // buffer.
  return ::mkdtemp(tmpl.data());
}

// A file that cannot be opened reads as empty text.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Drops the file type bits, so the result compares directly with values such as 0600.
  return st.st_mode & 0777;
}

// 14 May 2026, 09:03:12.123456 local time.
inline std::chrono::system_clock::time_point fixedLocalTime() {
  std::tm tm{};
  // Years count from 1900 and months from 0.
  tm.tm_year = 126;
  tm.tm_mon = 4;
  tm.tm_mday = 14;
  tm.tm_hour = 9;
  tm.tm_min = 3;
  tm.tm_sec = 12;
  // Lets mktime work out daylight saving, so the local hour stays 9 in any zone.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
         std::chrono::microseconds(123456);
}

}  // namespace brevik::testing
