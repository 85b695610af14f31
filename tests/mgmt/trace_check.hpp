// Checks of a trace folder the client wrote: every file is a 0600 regular file named
// NNNNNN-<METHOD>-<call>.req.json or .res.json holding JSON, every secret field and session
// header is redacted, and none of the given texts appears anywhere.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "util/yamljson.hpp"

namespace mgmttest {

inline void expectRedacted(const brevik::Json& value, const std::string& file) {
  static const std::vector<std::string> secretFields = {
      "password", "token", "sessionId", "ssoSession", "X-Mgmt-Session", "X-Sso-Session"};
  if (value.is_array()) {
    for (const auto& item : value) expectRedacted(item, file);
  }
  if (!value.is_object()) return;
  for (const auto& [key, item] : value.items()) {
    if (std::find(secretFields.begin(), secretFields.end(), key) != secretFields.end()) {
      EXPECT_EQ(item, "--- REDACTED ---") << file << ": " << key;
    } else {
      expectRedacted(item, file);
    }
  }
}

// The number of files checked.
inline size_t expectCleanTraces(const fs::path& dir, const std::vector<std::string>& secrets) {
  static const std::regex name(R"(\d{6}-(GET|POST|PUT|DELETE)-[A-Za-z0-9_-]+\.(req|res)\.json)");
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    ++files;
    const std::string file = entry.path().filename().string();
    EXPECT_TRUE(std::regex_match(file, name)) << file;
    struct stat st {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0) << file;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    const std::string text = readFile(entry.path());
    for (const auto& s : secrets) {
      if (s.empty()) continue;
      EXPECT_EQ(text.find(s), std::string::npos) << file << " holds a secret";
    }
    auto doc = brevik::Json::parse(text, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << file;
    expectRedacted(doc, file);
  }
  return files;
}

}  // namespace mgmttest
