// The plug-in's configuration and log directories.
//
//   auto paths = settings::New(configDir);
//   auto logs = BREVIK_TRY(paths.GetLogDirectory());
#pragma once

#include <string>

#include "util/error.hpp"

namespace brevik::settings {

class PathsClient {
 public:
  explicit PathsClient(std::string configDir) : configDir_(std::move(configDir)) {}
  // The configuration directory; "brevik config directory is empty" when it is.
  [[nodiscard]] Result<std::string> GetBREVIKDirectory() const;
  // The configuration directory joined with "logs".
  [[nodiscard]] Result<std::string> GetLogDirectory() const;

 private:
  std::string configDir_;
};

inline PathsClient New(std::string configDir) {
  return PathsClient(std::move(configDir));
}

}  // namespace brevik::settings
