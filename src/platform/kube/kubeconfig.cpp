/*
 * Keeps a kubeconfig as one JSON document and reads, combines and writes it. Text enters through
 * parse, which normalises the three named lists and notes the directory of the defining file for
 * clusters and users; lookups and path resolution then work from that document and those notes.
 * All changes to list entries go through setEntry, so the document and the noted directories
 * change together. Loading without a path folds the listed files into one configuration by
 * repeated merges, while mergeKubeconfigFile parses new bytes, merges them over the target and
 * replaces the file by a rename. KubeconfigSource puts a lock and a one-time load in front of this
 * for shared use.
 */
#include "kube/kubeconfig.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kube/objects.hpp"
#include "util/file.hpp"
#include "util/signal_cleanup.hpp"
#include "util/text.hpp"

namespace brevik::kube {
namespace fs = std::filesystem;

namespace {

// The most a kubeconfig file may hold.
constexpr size_t kMaxKubeconfig = 64 << 20;

// The directory that relative paths of a file are resolved against. A relative file name is first
// made absolute against the working directory: "config" read in /work gives /work. No origin gives
// an empty string, which resolveAgainst takes as "leave paths alone".
std::string dirOf(const std::string& path) {
  if (path.empty()) return "";
  auto abs = fs::absolute(fs::path(path));
  return abs.parent_path().string();
}

// With dir /home/u/.kube, the path ../pki/ca.crt becomes /home/u/pki/ca.crt. An empty path stays
// empty, so an unset field does not turn into the directory itself.
std::string resolveAgainst(const std::string& dir, std::string_view path) {
  if (path.empty() || dir.empty()) return std::string(path);
  fs::path p{std::string(path)};
  if (p.is_absolute()) return p.string();
  return (fs::path(dir) / p).lexically_normal().string();
}

// The skeleton that every Kubeconfig starts from. The three lists must exist even when empty,
// because findEntry, namesOf's callers and merge reach them with at(), which throws on a missing
// key.
Json emptyDoc() {
  Json doc = Json::object();
  doc["apiVersion"] = "v1";
  doc["kind"] = "Config";
  doc["clusters"] = Json::array();
  doc["contexts"] = Json::array();
  doc["current-context"] = "";
  doc["preferences"] = Json::object();
  doc["users"] = Json::array();
  return doc;
}

}  // namespace

Kubeconfig::Kubeconfig() : doc_(emptyDoc()) {}

Result<Kubeconfig> Kubeconfig::parse(std::string_view text, const std::string& origin) {
  auto parsed = yaml::parse(text);
  if (!parsed) return fail(parsed.error());
  Kubeconfig cfg;
  // An empty document parses to null and counts as an empty configuration, not as an error.
  if (parsed->is_null()) return cfg;
  if (!parsed->is_object()) {
    return fail("kubeconfig is not a mapping", ErrorKind::Invalid);
  }
  const Json& in = *parsed;
  // Keep unknown top-level fields; normalise the lists.
  for (auto it = in.begin(); it != in.end(); ++it) {
    if (it.key() == "clusters" || it.key() == "users" || it.key() == "contexts") continue;
    // A current-context that is not a string, such as a bare "current-context:" read as null, is
    // dropped so that the empty string of the skeleton stays in place.
    if (it.key() == "current-context" && !it->is_string()) continue;
    cfg.doc_[it.key()] = *it;
  }
  std::string dir = dirOf(origin);
  struct ListSpec {
    const char* list;
    const char* inner;
  };
  for (auto spec : {ListSpec{"clusters", "cluster"}, ListSpec{"users", "user"},
                    ListSpec{"contexts", "context"}}) {
    auto it = in.find(spec.list);
    // A list that is absent or null leaves the skeleton's empty array; any other type that is not
    // a list is refused.
    if (it == in.end() || it->is_null()) continue;
    if (!it->is_array()) {
      return fail(fmt::format("kubeconfig field {} is not a list", text::quote(spec.list)),
                  ErrorKind::Invalid);
    }
    for (const auto& entry : *it) {
      std::string name = textField(entry, "name");
      if (name.empty()) {
        return fail(fmt::format("kubeconfig {} entry without a name", spec.inner),
                    ErrorKind::Invalid);
      }
      // An entry whose inner object is missing or of another type is kept with an empty object.
      // Its name stays known, and findEntry can return nullptr for "no such entry" alone.
      Json inner = entry.is_object() && entry.contains(spec.inner) && entry[spec.inner].is_object()
                       ? entry[spec.inner]
                       : Json::object();
      // First definition of a name wins inside one file too.
      if (cfg.findEntry(spec.list, name, spec.inner) != nullptr) continue;
      cfg.setEntry(spec.list, name, spec.inner, std::move(inner), dir);
    }
  }
  return cfg;
}

// The pointer returned leads into doc_ itself, so a later setEntry or merge on this object can
// leave it dangling.
const Json* Kubeconfig::findEntry(const char* list, std::string_view name,
                                  const char* inner) const {
  const Json& arr = doc_.at(list);
  for (const auto& entry : arr) {
    auto it = entry.find("name");
    if (it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == name) {
      auto in = entry.find(inner);
      return in == entry.end() ? nullptr : &*in;
    }
  }
  return nullptr;
}

// A replaced entry keeps its place in the list and a new one goes to the end. The origin is
// overwritten as well, even with an empty one: after setCluster or setUser, relative paths of that
// entry are no longer tied to the file that first defined it.
void Kubeconfig::setEntry(const char* list, std::string_view name, const char* inner, Json value,
                          const std::string& origin) {
  Json& arr = doc_[list];
  if (!arr.is_array()) arr = Json::array();
  Json entry = Json::object();
  entry["name"] = std::string(name);
  entry[inner] = std::move(value);
  bool replaced = false;
  for (auto& e : arr) {
    if (e.is_object() && textField(e, "name") == name) {
      e = entry;
      replaced = true;
      break;
    }
  }
  if (!replaced) arr.push_back(std::move(entry));
  // Contexts have no origin map; only cluster and user entries have their paths resolved.
  if (std::string_view(list) == "clusters") clusterOrigin_[std::string(name)] = origin;
  if (std::string_view(list) == "users") userOrigin_[std::string(name)] = origin;
}

std::string Kubeconfig::currentContext() const {
  return textField(doc_, "current-context");
}

void Kubeconfig::setCurrentContext(std::string_view name) {
  doc_["current-context"] = std::string(name);
}

// Returns nullopt both when no name is given and none is current, and when the name has no entry.
// contextNamespace works out the name again to tell these two apart in its error.
std::optional<ContextRef> Kubeconfig::context(std::string_view name) const {
  std::string wanted = name.empty() ? currentContext() : std::string(name);
  if (wanted.empty()) return std::nullopt;
  const Json* ctx = contextEntry(wanted);
  if (ctx == nullptr) return std::nullopt;
  return ContextRef{wanted, textField(*ctx, "cluster"), textField(*ctx, "user"),
                    textField(*ctx, "namespace")};
}

Result<std::string> Kubeconfig::contextNamespace(std::string_view name) const {
  auto ctx = context(name);
  if (!ctx) {
    std::string wanted = name.empty() ? currentContext() : std::string(name);
    if (wanted.empty()) return fail("current-context is not set", ErrorKind::NotFound);
    return fail(fmt::format("context {} does not exist", text::quote(wanted)), ErrorKind::NotFound);
  }
  return ctx->namespaceName.empty() ? std::string("default") : ctx->namespaceName;
}

const Json* Kubeconfig::cluster(std::string_view name) const {
  return findEntry("clusters", name, "cluster");
}
const Json* Kubeconfig::user(std::string_view name) const {
  return findEntry("users", name, "user");
}
const Json* Kubeconfig::contextEntry(std::string_view name) const {
  return findEntry("contexts", name, "context");
}

static std::vector<std::string> namesOf(const Json& arr) {
  std::vector<std::string> out;
  for (const auto& e : arr) out.push_back(textField(e, "name"));
  return out;
}
std::vector<std::string> Kubeconfig::contextNames() const {
  return namesOf(doc_.at("contexts"));
}
std::vector<std::string> Kubeconfig::clusterNames() const {
  return namesOf(doc_.at("clusters"));
}

void Kubeconfig::setCluster(std::string_view name, Json cluster) {
  setEntry("clusters", name, "cluster", std::move(cluster), "");
}
void Kubeconfig::setUser(std::string_view name, Json user) {
  setEntry("users", name, "user", std::move(user), "");
}
void Kubeconfig::setContext(std::string_view name, Json context) {
  setEntry("contexts", name, "context", std::move(context), "");
}

void Kubeconfig::merge(const Kubeconfig& other, Precedence precedence, CurrentContext current) {
  struct ListSpec {
    const char* list;
    const char* inner;
    const std::map<std::string, std::string, std::less<>>* origins;
  };
  for (auto spec :
       {ListSpec{"clusters", "cluster", &other.clusterOrigin_},
        ListSpec{"users", "user", &other.userOrigin_}, ListSpec{"contexts", "context", nullptr}}) {
    for (const auto& entry : other.doc_.at(spec.list)) {
      std::string name = textField(entry, "name");
      bool exists = findEntry(spec.list, name, spec.inner) != nullptr;
      if (exists && precedence == Precedence::FirstWins) continue;
      // The origin travels with the entry. A cluster from /a/config that names ca.crt still
      // resolves to /a/ca.crt after being merged into a configuration loaded from /b.
      std::string origin;
      if (spec.origins != nullptr) {
        if (auto it = spec.origins->find(name); it != spec.origins->end()) origin = it->second;
      }
      setEntry(spec.list, name, spec.inner, entry.value(spec.inner, Json::object()), origin);
    }
  }
  // Top-level fields this code does not model (preferences, extensions).
  for (auto it = other.doc_.begin(); it != other.doc_.end(); ++it) {
    const auto& key = it.key();
    // The lists were merged above and the current context is settled below; apiVersion and kind
    // stay those of this document.
    if (key == "clusters" || key == "users" || key == "contexts" || key == "current-context" ||
        key == "apiVersion" || key == "kind") {
      continue;
    }
    // An empty object counts as not having the field, since the skeleton puts an empty
    // "preferences" in each document. The first file with real preferences can thus still supply
    // them under FirstWins. The contains() test comes first because doc_[key] would insert a
    // missing key.
    bool have =
        doc_.contains(key) && !doc_[key].is_null() && !(doc_[key].is_object() && doc_[key].empty());
    if (!have || precedence == Precedence::Overwrite) {
      // Under Overwrite an incoming empty object must not erase a filled one: a file that never
      // mentions preferences still carries the skeleton's empty object.
      if (!(it->is_object() && it->empty() && have)) doc_[key] = *it;
    }
  }
  std::string theirs = other.currentContext();
  // Switch has no effect when the incoming file names no current context. With Overwrite and Keep,
  // this document's value stays even if it is empty.
  if (current == CurrentContext::Switch && !theirs.empty()) {
    setCurrentContext(theirs);
  } else if (precedence == Precedence::FirstWins && currentContext().empty() && !theirs.empty()) {
    setCurrentContext(theirs);
  }
}

std::string Kubeconfig::resolveClusterPath(std::string_view clusterName,
                                           std::string_view path) const {
  // A name without a recorded origin gets the path back as it was given.
  auto it = clusterOrigin_.find(clusterName);
  return resolveAgainst(it == clusterOrigin_.end() ? "" : it->second, path);
}
std::string Kubeconfig::resolveUserPath(std::string_view userName, std::string_view path) const {
  auto it = userOrigin_.find(userName);
  return resolveAgainst(it == userOrigin_.end() ? "" : it->second, path);
}

std::string Kubeconfig::toYaml() const {
  // The order other Kubernetes tools write: fields sorted, lists in their own order.
  Json out = Json::object();
  // Only the top-level keys are sorted; what lies beneath them is copied as it stands.
  std::vector<std::string> keys;
  for (auto it = doc_.begin(); it != doc_.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) out[k] = doc_.at(k);
  return yaml::dump(out);
}

std::string Kubeconfig::toJson() const {
  return doc_.dump();
}

std::vector<std::string> kubeconfigEnvPaths() {
  std::vector<std::string> out;
  const char* env = std::getenv("KUBECONFIG");
  if (env == nullptr) return out;
  for (auto& p : text::split(env, ":")) {
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

// The first listed path is returned whether or not the file exists, so a merge into the default
// target can create it. Without HOME the result is the relative path .kube/config.
std::string defaultKubeconfigPath() {
  auto env = kubeconfigEnvPaths();
  if (!env.empty()) return env.front();
  const char* home = std::getenv("HOME");
  return (fs::path(home != nullptr ? home : "") / ".kube" / "config").string();
}

namespace {
std::atomic<uint64_t> gFileReads{0};
}  // namespace

uint64_t kubeconfigFileReads() {
  return gFileReads.load();
}

// The lock is held during the load, so threads that ask at the same time wait for one read instead
// of starting their own. A failure is stored like a success and is not retried.
Result<std::shared_ptr<const Kubeconfig>> KubeconfigSource::get() const {
  std::lock_guard lock(mu_);
  if (!loaded_) {
    auto cfg = loadKubeconfigFile(path_);
    if (cfg) {
      loaded_.emplace(std::make_shared<const Kubeconfig>(std::move(*cfg)));
    } else {
      loaded_.emplace(fail(cfg.error()));
    }
  }
  return *loaded_;
}

Result<Kubeconfig> loadKubeconfigFile(const std::string& path) {
  // Counted before the read, so an attempt that fails counts too.
  ++gFileReads;
  auto text = BREVIK_TRY(readWholeFile(path, kMaxKubeconfig));
  auto cfg = Kubeconfig::parse(text, path);
  if (!cfg)
    return fail(cfg.error().wrap(fmt::format("error loading config file {}", text::quote(path))));
  return cfg;
}

Result<Kubeconfig> loadKubeconfig(const std::string& path) {
  if (!path.empty()) return loadKubeconfigFile(path);
  auto env = kubeconfigEnvPaths();
  if (env.empty()) {
    auto def = defaultKubeconfigPath();
    std::error_code ec;
    if (!fs::exists(def, ec)) return Kubeconfig();
    return loadKubeconfigFile(def);
  }
  Kubeconfig merged;
  for (const auto& p : env) {
    std::error_code ec;
    if (!fs::exists(p, ec)) continue;  // missing files of the list are skipped
    auto one = BREVIK_TRY(loadKubeconfigFile(p));
    // List order decides. If the first file defines cluster prod without a current context, and
    // the second defines prod again with current context dev, the result has the first prod and
    // dev as current.
    merged.merge(one, Kubeconfig::Precedence::FirstWins, CurrentContext::Keep);
  }
  return merged;
}

namespace {

// The file a path names once its symbolic links are followed (a dangling link names the file it
// would create). Dotfile managers keep the kubeconfig as a link; writing replaces the link's
// target, not the link.
Result<fs::path> followLinks(const std::string& path) {
  fs::path p(path);
  // The limit ends a cycle of links, such as a pointing to b and b back to a, with an error
  // instead of an endless loop.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    fs::path next = fs::read_symlink(p, ec);
    if (ec) return fail(fmt::format("readlink {}: {}", p.string(), ec.message()), ErrorKind::Io);
    // A relative link target counts from the directory of the link, not from the working
    // directory.
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return fail(fmt::format("open {}: too many levels of symbolic links", path), ErrorKind::Io);
}

}  // namespace

Result<void> writeKubeconfigFile(const Kubeconfig& config, const std::string& path) {
  // Links are followed first so that the temporary file lands in the real target's directory;
  // rename cannot move a file across file systems.
  fs::path target = BREVIK_TRY(followLinks(path));
  std::error_code ec;
  if (target.has_parent_path() && !fs::exists(target.parent_path(), ec)) {
    // The mode is narrowed to 0700 only for a directory made here; an existing one keeps its
    // permissions.
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      return fail(fmt::format("mkdir {}: {}", target.parent_path().string(), ec.message()),
                  ErrorKind::Io);
    }
    ::chmod(target.parent_path().c_str(), 0700);
  }
  std::string tmpl = (target.has_parent_path() ? target.parent_path() / ".kubeconfig-XXXXXX"
                                               : fs::path(".kubeconfig-XXXXXX"))
                         .string();
  // mkstemp fills in the X characters in place, so it needs a writable buffer ending in a NUL.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());  // created 0600
  if (fd < 0) {
    return fail(fmt::format("open {}: {}", path, std::strerror(errno)), ErrorKind::Io);
  }
  std::string tmpPath(name.data());
  // The copy holds credentials: an interrupt before the rename must not leave it behind.
  signal_cleanup::Tracked tracked(tmpPath);
  // Takes the message as its own string, built from errno before close and unlink can change it.
  auto cleanup = [&](std::string what) {
    ::close(fd);
    ::unlink(tmpPath.c_str());
    return fail(fmt::format("write {}: {}", path, what), ErrorKind::Io);
  };
  std::string text = config.toYaml();
  size_t off = 0;
  // write may take only part of the text: if 4096 of 5000 bytes are taken, the next call offers
  // the remaining 904. A call interrupted by a signal is repeated from the same offset.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(std::strerror(errno));
    }
    off += size_t(n);
  }
  // The content is flushed before the rename, so the final name is not given to data that has yet
  // to reach the disk.
  if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) return cleanup(std::strerror(errno));
  // This failure does not go through cleanup, which would close the same descriptor a second time.
  if (::close(fd) != 0) {
    ::unlink(tmpPath.c_str());
    return fail(fmt::format("write {}: {}", path, std::strerror(errno)), ErrorKind::Io);
  }
  if (::rename(tmpPath.c_str(), target.c_str()) != 0) {
    // Saved because unlink may overwrite errno.
    int err = errno;
    ::unlink(tmpPath.c_str());
    return fail(fmt::format("rename {}: {}", path, std::strerror(err)), ErrorKind::Io);
  }
  tracked.release();  // the name now belongs to the kubeconfig itself
  return {};
}

Result<void> mergeKubeconfigFile(std::string_view bytes, const std::string& path,
                                 CurrentContext current) {
  // The new bytes are parsed before the target is touched, so malformed input leaves the existing
  // file as it was. They have no origin, so their relative paths are stored unchanged.
  auto incoming = Kubeconfig::parse(bytes);
  if (!incoming) return fail(incoming.error().wrap("unable to load kubeconfig"));
  std::string target = path.empty() ? defaultKubeconfigPath() : path;
  std::error_code ec;
  // With no target there is nothing to keep, so the incoming current context is written even under
  // Keep.
  if (!fs::exists(target, ec)) return writeKubeconfigFile(*incoming, target);
  auto existing = loadKubeconfigFile(target);
  // A target that cannot be read or parsed stops the merge here, rather than being replaced by the
  // new entries alone.
  if (!existing) return fail(existing.error().wrap("unable to load kube config"));
  existing->merge(*incoming, Kubeconfig::Precedence::Overwrite, current);
  return writeKubeconfigFile(*existing, target);
}

}  // namespace brevik::kube
