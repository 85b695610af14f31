// The host CLI's configuration file and its contexts, as far as the plug-in reads them, and the
// command-layer helpers that turn the active context into a kubeconfig, a kube context and a
// namespace.
//
//   auto ctx = BREVIK_TRY(config::GetActiveContext());
//   BREVIK_CHECK(config::validateAndSetNamespace(ctx, ns, config::KeepEmpty::No));
//
// The file belongs to the host CLI: the plug-in only reads it, under the cross-process lock of
// config/lock.hpp where the host CLI expects one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/yamljson.hpp"

namespace brevik::config {

inline constexpr std::string_view kContextTypeKubernetes = "kubernetes";
inline constexpr std::string_view kContextTypeAMBRA = "ambra-interface";
// The context types the plug-in knows, in the order they are consulted.
inline constexpr std::string_view kKnownContextTypes[] = {kContextTypeKubernetes,
                                                          kContextTypeAMBRA};
// Metadata key of a namespace-scoped context.
inline constexpr std::string_view kNamespaceNameKey = "namespaceName";

// "clusterOpts": how to reach a Supervisor.
struct ClusterServer {
  std::string endpoint;  // "endpoint"
  std::string path;      // "path": the kubeconfig file
  std::string context;   // "context": the kube context inside it
};

// "globalOpts" → "auth". Read to keep the record complete; the plug-in never uses it.
struct GlobalServerAuth {
  std::string issuer, userName;
  std::vector<std::string> permissions;
  std::string accessToken, IDToken, refreshToken;  // "refresh_token"
  std::string expiration;                          // time stamp, kept as written
  std::string type;
};

struct GlobalServer {
  std::string endpoint;
  GlobalServerAuth auth;
};

struct Context {
  std::string name;
  std::string contextType;
  std::optional<ClusterServer> clusterOpts;
  Json additionalMetadata;  // object or null
  std::optional<GlobalServer> globalOpts;
};

// "clientOptions".
struct ClientOptions {
  // plug-in name → feature name → value; absent when the file has no "features" key.
  std::optional<std::map<std::string, std::map<std::string, std::string>>> features;
  std::optional<std::map<std::string, std::string>> env;
};

// "certs" entries; never used by the plug-in.
struct Cert {
  std::string host, caCertData, insecure, skipCertVerify;
};

// The whole configuration file.
struct ClientConfig {
  std::vector<Context> knownContexts;                 // "contexts"
  std::map<std::string, std::string> currentContext;  // "currentContext": type → context name
  std::optional<ClientOptions> clientOptions;         // "clientOptions"
  Json coreCliOptions;                                // "cli", kept as read
  std::vector<Cert> certs;                            // "certs"

  // The context of that name, or "could not find context %q".
  [[nodiscard]] Result<Context> GetContext(std::string_view name) const;
  bool HasContext(std::string_view name) const;
  // The current context of a type.
  [[nodiscard]] Result<Context> GetActiveContext(std::string_view contextType) const;
  // Context type → active context, for the known types; dangling names are left out.
  [[nodiscard]] Result<std::map<std::string, Context>> GetAllActiveContextsMap() const;
  std::vector<std::string> GetAllActiveContextsList() const;
  // Records the name as current for the type; reports a missing context afterwards (the name
  // is kept even then).
  [[nodiscard]] Result<void> SetActiveContext(std::string_view contextType, std::string_view name);
  std::optional<std::map<std::string, std::string>> GetEnvConfigurations() const;
  [[nodiscard]] Result<std::map<std::string, std::map<std::string, std::string>>>
  GetAllFeatureFlags() const;
  bool IsFeatureFlagSet(std::string_view plugin, std::string_view feature) const;
  // "features.<plugin>.<feature>" parsed as a boolean; false when not configured.
  [[nodiscard]] Result<bool> IsConfigFeatureActivated(std::string_view path) const;
};

// Decodes a parsed document into the record ("failed to convert node to ClientConfig").
[[nodiscard]] Result<ClientConfig> decodeClientConfig(const Json& doc);
// Parses file contents; empty text or a document without content is an empty configuration.
[[nodiscard]] Result<ClientConfig> parseClientConfig(std::string_view data,
                                                     const std::string& path = "");

// "features.<plugin>.<feature>" → {plugin, feature}.
[[nodiscard]] Result<std::pair<std::string, std::string>> SplitFeaturePath(std::string_view path);
// Go's strconv.ParseBool.
[[nodiscard]] Result<bool> parseBool(std::string_view value);

// The user's home directory ($HOME; "$HOME is not defined" when unset or empty).
[[nodiscard]] Result<std::string> homeDir();
// ~/.config/nimbra, or the home-directory error wrapped "could not locate local nimbra dir".
[[nodiscard]] Result<std::string> LocalDir();
// $NIMBRA_CONFIG when defined (even empty), else config.yaml in LocalDir().
[[nodiscard]] Result<std::string> ClientConfigPath();

// Reads the configuration file without the lock. A missing, unreadable or empty file is an
// empty configuration.
[[nodiscard]] Result<ClientConfig> GetClientConfigNoLock();
// Reads the configuration file under the cross-process lock (lock failures end the process).
[[nodiscard]] Result<ClientConfig> GetClientConfig();

// The context with exactly that name, read under the lock.
[[nodiscard]] Result<Context> GetContext(std::string_view name);
// Context type → active context, read without the lock.
[[nodiscard]] Result<std::map<std::string, Context>> GetAllActiveContextsMap();

// ---- command layer ----

// One active context; "no current context set" when there is none. A "kubernetes" context wins
// over an "ambra-interface" one.
[[nodiscard]] Result<Context> GetActiveContext();

// The context's "namespaceName" metadata in its natural text form, or the non-ns-context error.
[[nodiscard]] Result<std::string> GetAMBRANamespaceFromContext(const Context& ctx);
// An "ambra-interface" context without a namespace: an organisation-level context.
bool IsAMBRAOrgContext(const Context& ctx);

enum class KeepEmpty { No, Yes };
// Resolves the namespace a command works in against an "ambra-interface" context.
[[nodiscard]] Result<void> validateAndSetNamespace(const Context& ctx, std::string& ns,
                                                   KeepEmpty keepEmpty);
// The namespace for create: a "kubernetes" context's metadata namespace replaces "" or "default".
[[nodiscard]] Result<void> parseContextNamespace(const Context* ctx, std::string* ns);
// The plug-in's own configuration directory: LocalDir()/brevik.
[[nodiscard]] Result<std::string> getConfigDir();

}  // namespace brevik::config
