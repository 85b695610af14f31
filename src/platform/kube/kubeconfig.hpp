// Kubeconfig files: loading, merging, context selection and writing, the way operators' other
// Kubernetes tools do it.
//
//   auto cfg = kube::loadKubeconfig("");            // $KUBECONFIG list merged, else ~/.kube/config
//   auto ns = cfg->contextNamespace("");            // namespace of the current context
//   kube::mergeKubeconfigFile(newBytes, "", kube::CurrentContext::Keep);
//
// The document is kept as JSON so that fields this code does not know (extensions, preferences,
// newer auth settings) survive a read-merge-write cycle untouched.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/yamljson.hpp"

namespace brevik::kube {

// One named context: which cluster and user entries it joins and its default namespace.
struct ContextRef {
  std::string name;
  std::string cluster;
  std::string user;
  std::string namespaceName;  // empty when the context names none
};

// Whether a merge makes the incoming file's current context the current one.
enum class CurrentContext { Keep, Switch };

class Kubeconfig {
 public:
  Kubeconfig();
  // Parses a kubeconfig (YAML or JSON). `origin` is the file it came from: relative file paths
  // inside (certificate-authority, client-certificate, client-key, tokenFile, an exec command
  // with a directory part) are resolved against its directory.
  [[nodiscard]] static Result<Kubeconfig> parse(std::string_view text,
                                                const std::string& origin = "");

  // The whole document (apiVersion, kind, clusters, contexts, users, current-context, ...).
  const Json& raw() const { return doc_; }

  std::string currentContext() const;
  void setCurrentContext(std::string_view name);

  // The named context, or the current one when `name` is empty; nullopt when absent.
  std::optional<ContextRef> context(std::string_view name = "") const;
  // The namespace of the named (or current) context, "default" when it names none.
  // Fails when the context does not exist.
  [[nodiscard]] Result<std::string> contextNamespace(std::string_view name = "") const;

  // The inner "cluster" / "user" / "context" objects of an entry; nullptr when absent.
  const Json* cluster(std::string_view name) const;
  const Json* user(std::string_view name) const;
  const Json* contextEntry(std::string_view name) const;
  std::vector<std::string> contextNames() const;
  std::vector<std::string> clusterNames() const;

  // Adds or replaces an entry by name.
  void setCluster(std::string_view name, Json cluster);
  void setUser(std::string_view name, Json user);
  void setContext(std::string_view name, Json context);

  // Entries of `other` are copied in; an entry of the same name is replaced (Overwrite) or kept
  // (FirstWins, as the KUBECONFIG list merges). The current context follows `current`; with
  // FirstWins it is only taken over when this file has none.
  enum class Precedence { Overwrite, FirstWins };
  void merge(const Kubeconfig& other, Precedence precedence, CurrentContext current);

  // A file path of an entry made absolute against the directory of the file that defined it.
  std::string resolveClusterPath(std::string_view clusterName, std::string_view path) const;
  std::string resolveUserPath(std::string_view userName, std::string_view path) const;

  // The document as YAML (as written to disk) and as JSON.
  std::string toYaml() const;
  std::string toJson() const;

 private:
  const Json* findEntry(const char* list, std::string_view name, const char* inner) const;
  void setEntry(const char* list, std::string_view name, const char* inner, Json value,
                const std::string& origin);

  Json doc_;
  std::map<std::string, std::string, std::less<>> clusterOrigin_;  // name -> defining file's dir
  std::map<std::string, std::string, std::less<>> userOrigin_;
};

// The paths named by $KUBECONFIG (split on ':'; empty entries dropped), in order.
std::vector<std::string> kubeconfigEnvPaths();
// The default kubeconfig file: the first $KUBECONFIG entry, else $HOME/.kube/config.
std::string defaultKubeconfigPath();

// Reads one kubeconfig file. A missing file is an error.
[[nodiscard]] Result<Kubeconfig> loadKubeconfigFile(const std::string& path);
// With a path, that file. Without one, the default loading rules: every file of $KUBECONFIG
// merged (missing ones skipped, the first definition of a name wins, the first non-empty current
// context wins), else $HOME/.kube/config (an empty configuration when it does not exist).
[[nodiscard]] Result<Kubeconfig> loadKubeconfig(const std::string& path);

// One kubeconfig file, read from disk on its first use and then shared: every client of one
// command sees the same loaded value, and a file that cannot be read fails the same way at each
// use (loadKubeconfigFile's error). Safe to share between threads.
//
//   auto source = std::make_shared<kube::KubeconfigSource>(path);
//   auto cfg = BREVIK_TRY(source->get());   // reads the file once
class KubeconfigSource {
 public:
  explicit KubeconfigSource(std::string path) : path_(std::move(path)) {}
  KubeconfigSource(const KubeconfigSource&) = delete;
  KubeconfigSource& operator=(const KubeconfigSource&) = delete;

  const std::string& path() const { return path_; }
  [[nodiscard]] Result<std::shared_ptr<const Kubeconfig>> get() const;

 private:
  std::string path_;
  mutable std::mutex mu_;
  mutable std::optional<Result<std::shared_ptr<const Kubeconfig>>> loaded_;
};

// How many kubeconfig files this process has read from disk (each file of a merged $KUBECONFIG
// counts): the figure behind "one command, one read".
uint64_t kubeconfigFileReads();

// Writes the kubeconfig atomically (temporary file in the same directory, then rename) with
// permission 0600, creating the directory when needed.
[[nodiscard]] Result<void> writeKubeconfigFile(const Kubeconfig& config, const std::string& path);

// Merges the kubeconfig `bytes` into the file at `path` (the default kubeconfig file when empty):
// a missing target receives the new kubeconfig as it is; otherwise entries of the same name are
// replaced, others kept, and the target's current context is kept (Keep) or replaced by the new
// one (Switch). Errors: "unable to load kubeconfig" (new bytes), "unable to load kube config"
// (target), write errors as they are.
[[nodiscard]] Result<void> mergeKubeconfigFile(std::string_view bytes, const std::string& path,
                                               CurrentContext current);

}  // namespace brevik::kube
