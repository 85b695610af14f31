// The key/value settings store of the cluster operations. A value comes from an explicit in-memory
// setting, else from the environment (upper-case key, "-" → "_"; set-but-empty counts), else from
// an optional YAML file. Keys are case-insensitive.
//
//   settings::BREVIKConfigReaderWriter rw;
//   BREVIK_CHECK(rw.Init(""));
//   rw.Set("CLUSTER_NAME", name);
//   auto timeout = rw.Get("PACKAGE_INSTALL_TIMEOUT");
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/yamljson.hpp"

namespace brevik::settings {

class BREVIKConfigReaderWriter {
 public:
  // Reads environment variables through `env` (getenv when empty).
  using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
  explicit BREVIKConfigReaderWriter(EnvLookup env = {}) : env_(std::move(env)) {}

  // Starts an empty store (dropping every earlier setting); reads `configFile` when not empty.
  [[nodiscard]] Result<void> Init(std::string_view configFile);
  // The value as text, or "Failed to get value for variable %q. ...".
  [[nodiscard]] Result<std::string> Get(std::string_view key) const;
  // In-memory setting; wins over environment and file.
  void Set(std::string_view key, std::string value);
  void SetMap(const std::map<std::string, std::string>& values);
  // Merges another YAML file into the file layer.
  [[nodiscard]] Result<void> MergeInConfig(std::string_view configFile);
  // The key's structured value, for the caller to decode ("not found" when absent).
  [[nodiscard]] Result<Json> UnmarshalKey(std::string_view key) const;
  // Decodes the key's structured value with `decode`.
  template <class T>
  [[nodiscard]] Result<void> UnmarshalKey(
      std::string_view key, T& target, const std::function<Result<T>(const Json&)>& decode) const {
    auto v = UnmarshalKey(key);
    if (!v) return fail(v.error());
    auto t = decode(*v);
    if (!t) return fail(t.error());
    target = std::move(*t);
    return {};
  }

 private:
  std::optional<Json> lookup(std::string_view key) const;

  Json memory_ = Json::object();  // lower-case key → value
  Json file_ = Json::object();    // lower-case top-level key → value
  EnvLookup env_;
};

// Read-only view of the store for the cluster-configuration client.
class ClusterConfigView {
 public:
  explicit ClusterConfigView(std::shared_ptr<BREVIKConfigReaderWriter> store)
      : store_(std::move(store)) {}
  [[nodiscard]] Result<std::string> Get(std::string_view key) const { return store_->Get(key); }
  [[nodiscard]] Result<Json> UnmarshalKey(std::string_view key) const {
    return store_->UnmarshalKey(key);
  }

 private:
  std::shared_ptr<BREVIKConfigReaderWriter> store_;
};

class ReaderWriterClient {
 public:
  // Builds and initialises a store with the file (may be empty).
  [[nodiscard]] static Result<ReaderWriterClient> New(std::string_view configFile);
  const std::shared_ptr<settings::BREVIKConfigReaderWriter>& BREVIKConfigReaderWriter() const {
    return store_;
  }
  const std::shared_ptr<ClusterConfigView>& ClusterConfigClient() const { return view_; }

 private:
  std::shared_ptr<settings::BREVIKConfigReaderWriter> store_;
  std::shared_ptr<ClusterConfigView> view_;
};

}  // namespace brevik::settings
