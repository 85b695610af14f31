/*
 * Finds, reads and merges the older configuration files into one ClientConfig. The path functions
 * feed both the readers and the lock factories, so a lock file lands beside the file it protects.
 * LoadLegacyClientConfig reads the metadata first, since a setting there decides whether
 * config-ng.yaml is used alone or laid over config.yaml. Each reader holds its locks only while
 * reading and parses after letting them go, then the resulting document goes through
 * decodeLegacyClientConfig.
 */
#include "config/legacy.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "config/lock.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace brevik::config {
namespace {

// Zero stands for kLockWait. Only mainLock consults this value, and it does so again at each
// acquisition, so a change applies to the next one.
std::atomic<int64_t> gLegacyWaitMs{0};

// The home directory is resolved before the variable is looked at, so a failure there is returned
// even when the variable is set. A variable set to an empty string yields an empty path, which
// readOrEmpty reads as an empty file.
Result<std::string> pathFrom(const char* envName, std::string_view fileName) {
  auto local = BREVIK_TRY(LegacyLocalDir());
  if (const char* env = std::getenv(envName)) return std::string(env);
  return (std::filesystem::path(local) / fileName).string();
}

// The returned function keeps lockName as a view, so the name must outlive the lock; the callers
// here pass string literals.
std::function<Result<std::string>()> lockBeside(Result<std::string> (*path)(),
                                                std::string_view lockName) {
  return [path, lockName]() -> Result<std::string> {
    auto p = BREVIK_TRY(path());
    std::string dir = std::filesystem::path(p).parent_path().string();
    // With KESTREL_CONFIG=/tmp/a.yaml the main lock is /tmp/.kestrel.lock. A bare "a.yaml" has no
    // parent, so "." is used and the lock goes into the working directory.
    return (std::filesystem::path(dir.empty() ? "." : dir) / lockName).string();
  };
}

ConfigLock& mainLock() {
  // A function-local static is built on first use and then shared, so callers in this process meet
  // on the same ConfigLock.
  static ConfigLock lock(lockBeside(&LegacyConfigPath, ".kestrel.lock"),
                         [] {
                           auto ms = gLegacyWaitMs.load();
                           return ms != 0 ? std::chrono::milliseconds(ms) : kLockWait;
                         },
                         {"cannot get config path while acquiring lock on kestrel config file",
                          "cannot acquire lock for kestrel config file",
                          "cannot release lock for kestrel config file"});
  return lock;
}

ConfigLock& nextGenLock() {
  static ConfigLock lock(lockBeside(&LegacyConfigNextGenPath, ".kestrel-config-ng.lock"),
                         [] { return kLockWait; },
                         {"cannot get config path while acquiring lock on kestrel config file",
                          "cannot acquire lock for kestrel config file",
                          "cannot release lock for kestrel config file"});
  return lock;
}

ConfigLock& metadataLock() {
  static ConfigLock lock(
      lockBeside(&LegacyConfigMetadataPath, ".kestrel-metadata.lock"), [] { return kLockWait; },
      {"cannot get config path while acquiring lock on kestrel config metadata file",
       "cannot acquire lock for kestrel config metadata file",
       "cannot release lock for kestrel config metadata file"});
  return lock;
}

// The most a configuration file may hold.
constexpr size_t kMaxConfigFile = 64 << 20;

// Whole file; missing, unreadable or empty files read as empty. A file over the limit fails: read
// as empty, it would be written back without its content.
Result<std::string> readOrEmpty(const std::string& path) {
  // An empty path comes from a variable set to nothing and counts as a missing file.
  if (path.empty()) return std::string();
  auto data = readWholeFile(path, kMaxConfigFile);
  // Only the size error is passed on; other read errors fall through to the empty string below.
  if (!data && data.error().is(kFileTooLarge)) return fail(data.error());
  return data.value_or(std::string());
}

// Parses a file's text; empty text and content-free documents give an empty mapping.
Result<Json> parseDoc(const std::string& data, const std::string& path,
                      std::string_view parseError) {
  // Returning an object rather than null lets callers look up keys without a special case for a
  // missing file.
  if (data.empty()) return Json::object();
  auto docs = yaml::parseAll(data);
  if (!docs) return fail(docs.error().wrap(path).wrap(parseError));
  if (docs->empty() || docs->front().is_null()) return Json::object();
  // Only the first YAML document counts; later ones are ignored. Its top level may be a list or a
  // scalar, so callers that need a mapping check for it.
  return docs->front();
}

// Errors are kept in path and data and examined only after Release, because an early return
// between the two lock calls would leave the lock held.
Result<Json> readMetadata() {
  metadataLock().Acquire();
  auto path = LegacyConfigMetadataPath();
  auto data = path ? readOrEmpty(*path) : Result<std::string>();
  metadataLock().Release();
  if (!path) return fail(path.error().wrap("failed getting config metadata path"));
  if (!data) return fail(data.error());
  auto doc =
      BREVIK_TRY(parseDoc(*data, *path, "failed to construct struct from config metadata data"));
  // GetLegacyMetadataSetting would report a non-mapping as "not found", so the wrong shape is
  // turned into an error here.
  if (!doc.is_object())
    return fail(Error("cannot unmarshal into Metadata").wrap("failed to convert node to Metadata"));
  return doc;
}

// Takes only the next-generation lock, which must not already be held by the caller: a second
// acquisition would wait on the first.
Result<Json> readNextGen() {
  nextGenLock().Acquire();
  auto path = LegacyConfigNextGenPath();
  auto data = path ? readOrEmpty(*path) : Result<std::string>();
  nextGenLock().Release();
  if (!path) return fail(path.error().wrap("failed getting client config path"));
  if (!data) return fail(data.error());
  return parseDoc(*data, *path, "failed to construct struct from config ng data");
}

Result<Json> readMain() {
  // The main lock comes with the next-generation lock.
  mainLock().Acquire();
  // The main lock is taken before the next-generation lock and released after it. Code that needs
  // both must keep this order, or two processes could each wait for the lock the other holds.
  nextGenLock().Acquire();
  auto path = LegacyConfigPath();
  auto data = path ? readOrEmpty(*path) : Result<std::string>();
  nextGenLock().Release();
  mainLock().Release();
  if (!path)
    return fail(path.error().wrap("getClientConfigNodeNoLock: failed getting client config path"));
  if (!data) return fail(data.error());
  return parseDoc(*data, *path,
                  "getClientConfigNodeNoLock: failed to construct struct from config data");
}

// A metadata error or an absent setting means false, so a broken metadata file selects the
// two-file path instead of failing the load. Both a YAML true and the text "True" switch it on.
bool useUnifiedConfig(const Result<Json>& metadata) {
  if (!metadata) return false;
  auto v = GetLegacyMetadataSetting(*metadata, "useUnifiedConfig");
  return v && text::equalFold(*v, "true");
}

}  // namespace

Result<std::string> LegacyLocalDir() {
  auto home = homeDir();
  if (!home) return fail(home.error().wrap("could not locate local kestrel dir"));
  return (std::filesystem::path(*home) / ".config" / "kestrel").string();
}

Result<std::string> LegacyConfigPath() {
  return pathFrom("KESTREL_CONFIG", "config.yaml");
}
Result<std::string> LegacyConfigNextGenPath() {
  return pathFrom("KESTREL_CONFIG_NEXT_GEN", "config-ng.yaml");
}
Result<std::string> LegacyConfigMetadataPath() {
  return pathFrom("KESTREL_CONFIG_METADATA", ".config-metadata.yaml");
}

void SetLegacyLockWait(std::chrono::milliseconds wait) {
  // The count is in milliseconds, the unit in which mainLock turns it back into a duration.
  gLegacyWaitMs = wait.count();
}

// The key is matched whole: "a.b" looks for an entry of that name and doesn't descend into "a".
Result<std::string> GetLegacyMetadataSetting(const Json& metadata, std::string_view key) {
  if (key.empty()) return fail("key cannot be empty", ErrorKind::Invalid);
  if (!metadata.is_object()) return fail("not found", ErrorKind::NotFound);
  auto cm = metadata.find("configMetadata");
  if (cm == metadata.end() || !cm->is_object()) return fail("not found", ErrorKind::NotFound);
  auto settings = cm->find("settings");
  if (settings == cm->end() || !settings->is_object())
    return fail("not found", ErrorKind::NotFound);
  auto v = settings->find(key);
  if (v == settings->end()) return fail("not found", ErrorKind::NotFound);
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return std::string(v->get<bool>() ? "true" : "false");
  // Other types come back as their JSON text, so the number 5 gives "5" and a list gives its
  // bracketed form.
  return v->dump();
}

Json mergeLegacyDocuments(const Json& config, const Json& configNextGen) {
  Json merged = Json::object();
  if (config.is_object()) {
    // Entries outside this list are dropped, so "contexts" in config.yaml has no effect and must
    // come from config-ng.yaml.
    for (const char* key :
         {"apiVersion", "kind", "metadata", "clientOptions", "servers", "current"}) {
      if (auto it = config.find(key); it != config.end()) merged[key] = *it;
    }
  }
  if (configNextGen.is_object()) {
    // The merge replaces whole top-level values: if both files have "servers", the list from
    // config-ng.yaml stands alone and the two aren't joined.
    for (const auto& [k, v] : configNextGen.items()) merged[k] = v;
  }
  return merged;
}

Result<ClientConfig> decodeLegacyClientConfig(const Json& doc) {
  auto cfg = BREVIK_TRY(decodeClientConfig(doc));
  if (doc.is_object()) {
    auto contexts = doc.find("contexts");
    for (size_t i = 0; i < cfg.knownContexts.size(); ++i) {
      auto& ctx = cfg.knownContexts[i];
      // An explicit type wins over "target". The raw entry is found by position, which relies on
      // decodeClientConfig keeping the contexts in document order, one for each array element.
      if (!ctx.contextType.empty() || contexts == doc.end() || !contexts->is_array()) continue;
      const Json& raw = (*contexts)[i];
      auto target = raw.find("target");
      if (target == raw.end() || !target->is_string()) continue;
      auto t = target->get<std::string>();
      // Both "k8s" and "kubernetes" become kContextTypeKubernetes; another target, say "edge", is
      // taken over unchanged as the type.
      ctx.contextType = (t == "k8s" || t == "kubernetes") ? std::string(kContextTypeKubernetes) : t;
    }
  }
  return cfg;
}

// Errors in the metadata only steer the choice below, while errors in the chosen configuration
// files end the load.
Result<ClientConfig> LoadLegacyClientConfig() {
  auto metadata = readMetadata();
  Json doc;
  if (useUnifiedConfig(metadata)) {
    auto ng = readNextGen();
    if (!ng) return fail(ng.error().wrap("failed to create new client config ng"));
    doc = std::move(*ng);
  } else {
    auto main = BREVIK_TRY(readMain());
    // readMain has released both locks by now, so readNextGen can take the next-generation lock
    // again. Another process may write config-ng.yaml between the two reads.
    auto ng = BREVIK_TRY(readNextGen());
    doc = mergeLegacyDocuments(main, ng);
  }
  return decodeLegacyClientConfig(doc);
}

}  // namespace brevik::config
