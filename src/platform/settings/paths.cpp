/*
 * Hands out the configured directory and derives the log directory from it, so an empty setting
 * fails both calls with the same Invalid error.
 */
#include "settings/paths.hpp"

#include <filesystem>

namespace brevik::settings {

Result<std::string> PathsClient::GetBREVIKDirectory() const {
  if (configDir_.empty()) return fail("brevik config directory is empty", ErrorKind::Invalid);
  return configDir_;
}

Result<std::string> PathsClient::GetLogDirectory() const {
  auto dir = BREVIK_TRY(GetBREVIKDirectory());
  return (std::filesystem::path(dir) / "logs").string();
}

}  // namespace brevik::settings
