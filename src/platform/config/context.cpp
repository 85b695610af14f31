/*
 * Loads the YAML configuration of the host CLI into a ClientConfig and answers questions about
 * contexts, feature flags and namespaces from it. A read goes from ClientConfigPath through
 * readWholeFile and parseClientConfig to the decode helpers, which walk the Json document and stop
 * at the first value of the wrong shape. GetClientConfig holds the shared lock around that read;
 * GetClientConfigNoLock, and GetActiveContext which rests on it, do not. The record is not cached,
 * so each of these calls reads the file again. The namespace helpers near the end work on a
 * Context the caller passes in and read no file.
 */
#include "config/context.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/lock.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "util/yamljson.hpp"

namespace brevik::config {
namespace {

// Names the YAML tag used in type errors. Whatever is neither a mapping nor a sequence is reported
// as "!!str", numbers and booleans included.
std::string kindName(const Json& v) {
  if (v.is_object()) return "!!map";
  if (v.is_array()) return "!!seq";
  return "!!str";
}

// Decoding helpers: a missing or null key leaves the target untouched; a scalar becomes its
// text; a mapping or a sequence where a scalar belongs is a type error.
Result<std::string> scalarText(const Json& v, std::string_view what) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() || v.is_array()) {
    return fail(fmt::format("cannot unmarshal {} into {} of type string", kindName(v), what),
                ErrorKind::Invalid);
  }
  // Numbers and booleans end up here, so an unquoted true in the file reads the same as the text
  // "true".
  return json::stringify(v);
}

// A missing key writes nothing, while a key with a null value stores the empty string. The
// decoders below pass fields of freshly made records, so both cases leave the field empty there.
Result<void> readString(const Json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  out = BREVIK_TRY(scalarText(*it, key));
  return {};
}

// Gives nullptr for a missing or null key, which callers treat as "not configured", and an error
// for another type. The pointer refers into obj and is valid only as long as that document lives.
Result<const Json*> objectAt(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) {
    return fail(fmt::format("cannot unmarshal {} into {} of type map", kindName(*it), key),
                ErrorKind::Invalid);
  }
  return &*it;
}

// The counterpart of objectAt for sequences, with the same nullptr result and the same lifetime
// rule.
Result<const Json*> listAt(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_array()) {
    return fail(fmt::format("cannot unmarshal {} into {} of type list", kindName(*it), key),
                ErrorKind::Invalid);
  }
  return &*it;
}

// A null value stays in the map as an empty string, so its key still counts as present. One nested
// mapping or sequence fails the whole map.
Result<std::map<std::string, std::string>> stringMap(const Json& obj, std::string_view what) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : obj.items()) out[k] = BREVIK_TRY(scalarText(v, what));
  return out;
}

// Keys that are not read here are ignored, so additions to the file format do not break decoding.
Result<ClusterServer> decodeClusterServer(const Json& j) {
  ClusterServer s;
  BREVIK_CHECK(readString(j, "endpoint", s.endpoint));
  BREVIK_CHECK(readString(j, "path", s.path));
  BREVIK_CHECK(readString(j, "context", s.context));
  return s;
}

Result<GlobalServer> decodeGlobalServer(const Json& j) {
  GlobalServer g;
  BREVIK_CHECK(readString(j, "endpoint", g.endpoint));
  // Without an "auth" mapping the record keeps a default GlobalServerAuth; its absence is not an
  // error.
  const Json* auth = BREVIK_TRY(objectAt(j, "auth"));
  if (auth) {
    auto& a = g.auth;
    BREVIK_CHECK(readString(*auth, "issuer", a.issuer));
    BREVIK_CHECK(readString(*auth, "userName", a.userName));
    BREVIK_CHECK(readString(*auth, "accessToken", a.accessToken));
    BREVIK_CHECK(readString(*auth, "IDToken", a.IDToken));
    // This key is spelled with an underscore in the file, unlike its neighbours.
    BREVIK_CHECK(readString(*auth, "refresh_token", a.refreshToken));
    BREVIK_CHECK(readString(*auth, "expiration", a.expiration));
    BREVIK_CHECK(readString(*auth, "type", a.type));
    if (const Json* perms = BREVIK_TRY(listAt(*auth, "permissions"))) {
      for (const auto& p : *perms)
        a.permissions.push_back(BREVIK_TRY(scalarText(p, "permissions")));
    }
  }
  return g;
}

Result<Context> decodeContext(const Json& j) {
  if (!j.is_object()) {
    return fail(fmt::format("cannot unmarshal {} into context", kindName(j)), ErrorKind::Invalid);
  }
  Context c;
  BREVIK_CHECK(readString(j, "name", c.name));
  BREVIK_CHECK(readString(j, "contextType", c.contextType));
  // The optional stays unset when the key is missing or null, but an empty mapping sets it to a
  // record with empty fields.
  if (const Json* g = BREVIK_TRY(objectAt(j, "globalOpts")))
    c.globalOpts = BREVIK_TRY(decodeGlobalServer(*g));
  if (const Json* s = BREVIK_TRY(objectAt(j, "clusterOpts")))
    c.clusterOpts = BREVIK_TRY(decodeClusterServer(*s));
  // Copied out of the document, because the context outlives the parsed Json. Without the key the
  // member stays null, which is why readers of the metadata test is_object() first.
  if (const Json* m = BREVIK_TRY(objectAt(j, "additionalMetadata"))) c.additionalMetadata = *m;
  return c;
}

Result<ClientConfig> decodeNoWrap(const Json& doc) {
  ClientConfig cfg;
  // An empty YAML document parses to null and counts as an empty configuration, not as a type
  // error.
  if (doc.is_null()) return cfg;
  if (!doc.is_object()) {
    return fail(fmt::format("cannot unmarshal {} into ClientConfig", kindName(doc)),
                ErrorKind::Invalid);
  }
  if (const Json* list = BREVIK_TRY(listAt(doc, "contexts"))) {
    // One malformed context fails the whole file; no partial list is returned.
    for (const auto& c : *list) cfg.knownContexts.push_back(BREVIK_TRY(decodeContext(c)));
  }
  if (const Json* cur = BREVIK_TRY(objectAt(doc, "currentContext"))) {
    cfg.currentContext = BREVIK_TRY(stringMap(*cur, "currentContext"));
  }
  if (const Json* opts = BREVIK_TRY(objectAt(doc, "clientOptions"))) {
    ClientOptions co;
    if (const Json* features = BREVIK_TRY(objectAt(*opts, "features"))) {
      std::map<std::string, std::map<std::string, std::string>> f;
      for (const auto& [plugin, flags] : features->items()) {
        if (flags.is_null()) {
          // The subscript alone creates the entry, so a plug-in listed without flags is kept with
          // an empty map.
          f[plugin];
          continue;
        }
        if (!flags.is_object()) {
          return fail(fmt::format("cannot unmarshal {} into features of type map", kindName(flags)),
                      ErrorKind::Invalid);
        }
        f[plugin] = BREVIK_TRY(stringMap(flags, "feature"));
      }
      // Set even when the mapping is empty, so GetAllFeatureFlags can tell "features: {}" (an
      // empty result) from a missing key (not found).
      co.features = std::move(f);
    }
    if (const Json* env = BREVIK_TRY(objectAt(*opts, "env")))
      co.env = BREVIK_TRY(stringMap(*env, "env"));
    cfg.clientOptions = std::move(co);
  }
  // Taken over without a type check, since nothing here looks inside it.
  if (auto it = doc.find("cli"); it != doc.end()) cfg.coreCliOptions = *it;
  if (const Json* certs = BREVIK_TRY(listAt(doc, "certs"))) {
    for (const auto& c : *certs) {
      // Unlike a context, a null entry in this list is refused too, as null is not an object.
      if (!c.is_object()) return fail("cannot unmarshal cert", ErrorKind::Invalid);
      Cert cert;
      BREVIK_CHECK(readString(c, "host", cert.host));
      BREVIK_CHECK(readString(c, "caCertData", cert.caCertData));
      BREVIK_CHECK(readString(c, "insecure", cert.insecure));
      BREVIK_CHECK(readString(c, "skipCertVerify", cert.skipCertVerify));
      cfg.certs.push_back(std::move(cert));
    }
  }
  return cfg;
}

// The most the configuration file may hold.
constexpr size_t kMaxConfigFile = 64 << 20;

// A bare file name has no parent path: "config.yaml" gives ".", while "/etc/app/config.yaml" gives
// "/etc/app". Callers can therefore append a file name to the result without checking it.
std::string dirOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

}  // namespace

// ---- the record ----

Result<Context> ClientConfig::GetContext(std::string_view name) const {
  // The first match wins when two contexts carry the same name. The comparison is exact, including
  // case.
  for (const auto& c : knownContexts) {
    if (c.name == name) return c;
  }
  return fail(fmt::format("could not find context {}", text::quote(name)), ErrorKind::NotFound);
}

bool ClientConfig::HasContext(std::string_view name) const {
  return GetContext(name).has_value();
}

Result<Context> ClientConfig::GetActiveContext(std::string_view contextType) const {
  auto it = currentContext.find(std::string(contextType));
  if (it == currentContext.end()) {
    return fail(fmt::format("no current context set for type {}", text::quote(contextType)),
                ErrorKind::NotFound);
  }
  auto ctx = GetContext(it->second);
  if (!ctx) {
    // The original error is kept as the cause, so callers can still inspect it behind the longer
    // message.
    return fail(
        Error::withCause("unable to get current context: " + ctx.error().message(), ctx.error()));
  }
  return ctx;
}

Result<std::map<std::string, Context>> ClientConfig::GetAllActiveContextsMap() const {
  std::map<std::string, Context> out;
  // Walks the known types instead of currentContext, so entries of other types in the file do not
  // reach the result.
  for (auto type : kKnownContextTypes) {
    auto it = currentContext.find(std::string(type));
    if (it == currentContext.end()) continue;
    auto ctx = GetContext(it->second);
    // A current name without a matching context is skipped, so one stale entry does not hide the
    // other type.
    if (!ctx) continue;
    out.emplace(std::string(type), std::move(*ctx));
  }
  return out;
}

// Unlike the map version this covers unknown types and does not check that the contexts exist. The
// names come in the order of their type keys, so "ambra-interface" precedes "kubernetes".
std::vector<std::string> ClientConfig::GetAllActiveContextsList() const {
  std::vector<std::string> out;
  for (const auto& [type, name] : currentContext) out.push_back(name);
  return out;
}

// Changes this record in memory; nothing is written to the file.
Result<void> ClientConfig::SetActiveContext(std::string_view contextType, std::string_view name) {
  currentContext[std::string(contextType)] = std::string(name);
  auto ctx = GetContext(name);
  if (!ctx) return fail(ctx.error());
  return {};
}

// The result is also empty when "clientOptions" exists but has no "env" key, so callers cannot
// tell the two apart.
std::optional<std::map<std::string, std::string>> ClientConfig::GetEnvConfigurations() const {
  if (!clientOptions) return std::nullopt;
  return clientOptions->env;
}

Result<std::map<std::string, std::map<std::string, std::string>>> ClientConfig::GetAllFeatureFlags()
    const {
  if (!clientOptions || !clientOptions->features) return fail("not found", ErrorKind::NotFound);
  return *clientOptions->features;
}

// Tests for presence, not for the value: a flag stored as "false" still gives true.
// IsConfigFeatureActivated is the one that looks at the value.
bool ClientConfig::IsFeatureFlagSet(std::string_view plugin, std::string_view feature) const {
  if (!clientOptions || !clientOptions->features) return false;
  auto p = clientOptions->features->find(std::string(plugin));
  if (p == clientOptions->features->end()) return false;
  return p->second.contains(std::string(feature));
}

Result<bool> ClientConfig::IsConfigFeatureActivated(std::string_view path) const {
  // The path is checked before the configuration, so a malformed path is an error even when no
  // features are configured.
  auto [plugin, feature] = BREVIK_TRY(SplitFeaturePath(path));
  if (!clientOptions || !clientOptions->features) return false;
  auto p = clientOptions->features->find(plugin);
  if (p == clientOptions->features->end()) return false;
  auto f = p->second.find(feature);
  if (f == p->second.end()) return false;
  // A flag written without a value was decoded to an empty string, which parseBool refuses; such a
  // flag is an error here, not false.
  auto b = parseBool(f->second);
  if (!b) {
    return fail(Error::withCause(fmt::format("error converting {} entry '{}' to boolean value: {}",
                                             path, f->second, b.error().message()),
                                 b.error()));
  }
  return *b;
}

// "features.cluster.beta" gives {"cluster", "beta"}. A dot inside a plug-in or feature name adds a
// part, so "features.cluster.v1.2" has four and is refused.
Result<std::pair<std::string, std::string>> SplitFeaturePath(std::string_view path) {
  auto parts = text::split(path, ".");
  if (parts.size() != 3) {
    return fail(
        fmt::format(
            "unable to parse feature name config parameter into three parts [{}]  (was expecting "
            "features.<plugin>.<feature>)",
            path),
        ErrorKind::Invalid);
  }
  if (parts[0] != "features") {
    return fail(fmt::format("unsupported feature config path parameter [{}] (was expecting "
                            "'features.<plugin>.<feature>')",
                            parts[0]),
                ErrorKind::Invalid);
  }
  return std::pair{parts[1], parts[2]};
}

// Accepts exactly these spellings: "yes", "on" or "tRUE" are errors, as is the empty string.
Result<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False")
    return false;
  return fail(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", text::quote(v)),
              ErrorKind::Invalid);
}

Result<ClientConfig> decodeClientConfig(const Json& doc) {
  // decodeNoWrap leaves its errors bare, so the common prefix is added once here, whichever field
  // failed.
  auto cfg = decodeNoWrap(doc);
  if (!cfg) return fail(cfg.error().wrap("failed to convert node to ClientConfig"));
  return cfg;
}

Result<ClientConfig> parseClientConfig(std::string_view data, const std::string& path) {
  if (data.empty()) return ClientConfig{};
  // Only the first document counts, as the host CLI reads it.
  auto docs = yaml::parseAll(data);
  if (!docs) {
    // The file path goes into the message when the caller gave one; text that did not come from a
    // file has none.
    Error e = path.empty() ? docs.error() : docs.error().wrap(path);
    return fail(std::move(e).wrap("failed to construct struct from config data"));
  }
  // Text without a document, for example nothing but comments, may parse to an empty list, and
  // front() on that would be undefined.
  if (docs->empty()) return ClientConfig{};
  return decodeClientConfig(docs->front());
}

// ---- the file ----

Result<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME is treated like an unset one; otherwise the paths built from it would be
  // relative to the working directory.
  if (home == nullptr || *home == '\0') return fail("$HOME is not defined", ErrorKind::NotFound);
  return std::string(home);
}

Result<std::string> LocalDir() {
  auto home = homeDir();
  if (!home) return fail(home.error().wrap("could not locate local nimbra dir"));
  return (std::filesystem::path(*home) / ".config" / "nimbra").string();
}

Result<std::string> ClientConfigPath() {
  // Resolved before the variable is consulted, so a missing HOME is an error even when
  // NIMBRA_CONFIG is set.
  auto local = BREVIK_TRY(LocalDir());
  if (const char* env = std::getenv("NIMBRA_CONFIG")) return std::string(env);
  return (std::filesystem::path(local) / "config.yaml").string();
}

// One lock object per process, built on the first call. The lock file sits beside the
// configuration file: with NIMBRA_CONFIG=/tmp/x/c.yaml it is /tmp/x/.nimbra.lock, and with a bare
// "c.yaml" it is ./.nimbra.lock. Processes exclude one another only while they agree on that path.
ConfigLock& nimbraConfigLock() {
  static ConfigLock lock(
      []() -> Result<std::string> {
        auto path = BREVIK_TRY(ClientConfigPath());
        return (std::filesystem::path(dirOf(path)) / ".nimbra.lock").string();
      },
      [] { return kLockWait; },
      ConfigLock::Messages{"cannot get config path while acquiring lock on nimbra config file",
                           "cannot acquire lock for nimbra config file",
                           "cannot release lock for nimbra config file"});
  return lock;
}

Result<ClientConfig> GetClientConfigNoLock() {
  auto path = ClientConfigPath();
  if (!path) return fail(path.error().wrap("failed getting client config path"));
  // A missing or unreadable file is an empty configuration; one over the limit is refused, as
  // read as empty it would be written back without its content.
  auto data = path->empty() ? Result<std::string>() : readWholeFile(*path, kMaxConfigFile);
  // Must come before the next check, which turns the remaining read errors into an empty
  // configuration.
  if (!data && data.error().is(kFileTooLarge)) return fail(data.error());
  if (!data || data->empty()) return ClientConfig{};
  return parseClientConfig(*data, *path);
}

Result<ClientConfig> GetClientConfig() {
  nimbraConfigLock().Acquire();
  // The result is held, not unwrapped with BREVIK_TRY, because an early return on a parse error
  // would skip Release and leave the lock taken.
  auto cfg = GetClientConfigNoLock();
  nimbraConfigLock().Release();
  return cfg;
}

Result<Context> GetContext(std::string_view name) {
  // Refused before the lock is taken and the file is read.
  if (name.empty()) return fail("context name cannot be empty", ErrorKind::Invalid);
  auto cfg = BREVIK_TRY(GetClientConfig());
  for (const auto& c : cfg.knownContexts) {
    if (c.name == name) return c;
  }
  return fail(fmt::format("context {} not found", name), ErrorKind::NotFound);
}

Result<std::map<std::string, Context>> GetAllActiveContextsMap() {
  auto cfg = BREVIK_TRY(GetClientConfigNoLock());
  return cfg.GetAllActiveContextsMap();
}

// ---- command layer ----

Result<Context> GetActiveContext() {
  auto all = BREVIK_TRY(GetAllActiveContextsMap());
  if (all.empty()) return fail("no current context set", ErrorKind::NotFound);
  // The order of kKnownContextTypes decides, so "kubernetes" wins; the map's own sorting would put
  // "ambra-interface" first.
  for (auto type : kKnownContextTypes) {
    if (auto it = all.find(std::string(type)); it != all.end()) return it->second;
  }
  return all.begin()->second;
}

Result<std::string> GetAMBRANamespaceFromContext(const Context& ctx) {
  const Json& md = ctx.additionalMetadata;
  if (md.is_object()) {
    // The key alone decides; a value that is not a string is turned into text. The context type is
    // not checked here, so callers do that first.
    if (auto it = md.find(kNamespaceNameKey); it != md.end()) return json::stringify(*it);
  }
  return fail("it is on a non-ns context,  please switch to a pellar namespace context",
              ErrorKind::Invalid);
}

// Missing or null metadata counts as organisation level, while a namespace key with an empty value
// does not.
bool IsAMBRAOrgContext(const Context& ctx) {
  if (ctx.contextType != kContextTypeAMBRA) return false;
  const Json& md = ctx.additionalMetadata;
  return !(md.is_object() && md.contains(kNamespaceNameKey));
}

// Contexts of another type pass with ns unchanged. For context namespace "team-a" and
// KeepEmpty::No, "" and "default" become "team-a", "team-a" is accepted and "team-b" is an error.
// With KeepEmpty::Yes both "" and "default" stay as given, but the mismatch check still applies. A
// context without a namespace fails in either mode.
Result<void> validateAndSetNamespace(const Context& ctx, std::string& ns, KeepEmpty keepEmpty) {
  if (ctx.contextType != kContextTypeAMBRA) return {};
  auto ctxNs = BREVIK_TRY(GetAMBRANamespaceFromContext(ctx));
  if (!ns.empty() && ns != "default" && ns != ctxNs) {
    return fail("the namespace: " + ctxNs + " in the current context is not the same as" +
                    " the input namespace: " + ns,
                ErrorKind::Invalid);
  }
  if ((ns.empty() || ns == "default") && keepEmpty == KeepEmpty::No) ns = ctxNs;
  return {};
}

Result<void> parseContextNamespace(const Context* ctx, std::string* ns) {
  if (ctx == nullptr) return fail("context cannot be nil", ErrorKind::Invalid);
  if (ns == nullptr) return fail("namespace cannot be nil", ErrorKind::Invalid);
  if (ctx->contextType != kContextTypeKubernetes) return {};
  // A namespace the user chose is kept. The comparison ignores case, so "Default" is replaced too,
  // unlike in validateAndSetNamespace, which matches "default" exactly.
  if (!ns->empty() && !text::equalFold(*ns, "default")) return {};
  const Json& md = ctx->additionalMetadata;
  if (!md.is_object()) return {};
  auto it = md.find(kNamespaceNameKey);
  // Missing or non-string metadata is no error here: the namespace stays as the caller passed it.
  if (it == md.end() || !it->is_string()) return {};
  auto value = it->get<std::string>();
  if (!value.empty()) *ns = value;
  return {};
}

// Built from LocalDir, so NIMBRA_CONFIG does not move it. The directory is named, not created.
Result<std::string> getConfigDir() {
  auto local = BREVIK_TRY(LocalDir());
  return (std::filesystem::path(local) / "brevik").string();
}

}  // namespace brevik::config
