// The configuration of the host CLI's older generation, which the facade loads to answer
// feature-flag questions. Its files live in ~/.config/kestrel and can each be moved by an
// environment variable: "config.yaml" (KESTREL_CONFIG), "config-ng.yaml" (KESTREL_CONFIG_NEXT_GEN)
// and ".config-metadata.yaml" (KESTREL_CONFIG_METADATA). Each is read under its own lock.
//
//   auto legacy = BREVIK_TRY(config::LoadLegacyClientConfig());
//   bool on = BREVIK_TRY(legacy.IsConfigFeatureActivated("features.cluster.allow-legacy-cluster"));
#pragma once

#include <chrono>
#include <string>

#include "config/context.hpp"

namespace brevik::config {

// ~/.config/kestrel, or the home-directory error wrapped "could not locate local kestrel dir".
[[nodiscard]] Result<std::string> LegacyLocalDir();
[[nodiscard]] Result<std::string> LegacyConfigPath();  // $KESTREL_CONFIG or config.yaml
[[nodiscard]] Result<std::string>
LegacyConfigNextGenPath();  // $KESTREL_CONFIG_NEXT_GEN or config-ng.yaml
[[nodiscard]] Result<std::string>
LegacyConfigMetadataPath();  // $KESTREL_CONFIG_METADATA or .config-metadata.yaml

// The wait of the ".kestrel.lock" lock; zero restores the default of 10 minutes.
void SetLegacyLockWait(std::chrono::milliseconds wait);

// A setting of the metadata file ("configMetadata" → "settings"): "key cannot be empty" for an
// empty key, "not found" when absent.
[[nodiscard]] Result<std::string> GetLegacyMetadataSetting(const Json& metadata,
                                                           std::string_view key);

// Merges the two legacy files: the entries "apiVersion", "kind", "metadata", "clientOptions",
// "servers" and "current" of config.yaml (when present), then every entry of config-ng.yaml
// (which wins for a key found in both).
Json mergeLegacyDocuments(const Json& config, const Json& configNextGen);

// Decodes a legacy document; contexts without a type get one from their "target".
[[nodiscard]] Result<ClientConfig> decodeLegacyClientConfig(const Json& doc);

// Loads the legacy configuration as the facade does (lock failures end the process).
[[nodiscard]] Result<ClientConfig> LoadLegacyClientConfig();

}  // namespace brevik::config
