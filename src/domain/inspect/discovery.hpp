// Object tree discovery: reads a Cluster and its Cluster API objects from the Supervisor and links
// them into an ObjectTree (tree.hpp).
//
//   AccessObjectSource source(*accessClient);
//   auto tree = BREVIK_TRY(Discovery(source, "ns1", "wc-1", {.Grouping = true}));
//
// The Cluster is the root; under it the cluster's infrastructure object, the control plane with
// its machines, and a "Workers" node with the machine deployments and machine pools and their
// machines. Machines attached nowhere else hang under "Other" below "Workers". Each machine shows
// its infrastructure machine and bootstrap configuration, unless they only repeat its state.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/tree.hpp"
#include "kube/client.hpp"
#include "util/error.hpp"
#include "util/yamljson.hpp"

namespace brevik::access {
class Client;
}

namespace brevik::inspect {

// What discovery reads from the server.
class ObjectSource {
 public:
  virtual ~ObjectSource() = default;
  // One object of a kind the plug-in knows (Cluster, CustomResourceDefinition); errors keep their
  // kind (NotFound...).
  [[nodiscard]] virtual Result<Json> get(std::string_view apiVersion, std::string_view kind,
                                         std::string_view ns, std::string_view name) = 0;
  // The objects of a known kind in the namespace (every namespace, or a cluster-scoped kind, when
  // empty) that match the label selector; each carries its apiVersion and kind.
  [[nodiscard]] virtual Result<std::vector<Json>> list(std::string_view apiVersion,
                                                       std::string_view kind, std::string_view ns,
                                                       std::string_view labelSelector) = 0;
  // One object of any served resource (empty namespace: cluster-scoped).
  [[nodiscard]] virtual Result<Json> getResource(const kube::GroupVersionResource& gvr,
                                                 std::string_view ns, std::string_view name) = 0;
  // The objects of any served resource in the namespace (empty: cluster-scoped) that match the
  // label selector.
  [[nodiscard]] virtual Result<std::vector<Json>> listResource(
      const kube::GroupVersionResource& gvr, std::string_view ns,
      std::string_view labelSelector) = 0;
};

// The object source of an access client of the Supervisor.
class AccessObjectSource final : public ObjectSource {
 public:
  explicit AccessObjectSource(access::Client& client) : client_(client) {}
  [[nodiscard]] Result<Json> get(std::string_view apiVersion, std::string_view kind,
                                 std::string_view ns, std::string_view name) override;
  [[nodiscard]] Result<std::vector<Json>> list(std::string_view apiVersion, std::string_view kind,
                                               std::string_view ns,
                                               std::string_view labelSelector) override;
  [[nodiscard]] Result<Json> getResource(const kube::GroupVersionResource& gvr, std::string_view ns,
                                         std::string_view name) override;
  [[nodiscard]] Result<std::vector<Json>> listResource(const kube::GroupVersionResource& gvr,
                                                       std::string_view ns,
                                                       std::string_view labelSelector) override;

 private:
  access::Client& client_;
};

// The label of a CustomResourceDefinition that lists the API versions ("v1beta1_v1beta2")
// serving the current Cluster API contract.
inline constexpr std::string_view kContractLabel = "cluster.x-k8s.io/v1beta2";

// Resolves contract-versioned references (API group, kind, name) to objects. The resource and
// version come from the CustomResourceDefinition of the group and kind: among the versions its
// contract label names, the most stable one the definition serves; without the label, the
// storage version. Definitions are read once per group and kind.
//
// Many references of one kind (the infrastructure machines of a cluster's machines) are read with
// one list: after listBy(selector), a kind that expect() saw referenced at least twice in a
// namespace is listed there with the selector when the first of those references is resolved,
// and the references are answered from that list; what the list did not return (an object without
// the label, a list that failed) is read alone.
class ContractResolver {
 public:
  explicit ContractResolver(ObjectSource& source) : source_(source) {}
  // The referenced object in the namespace, with its apiVersion and kind. A reference that is not
  // an object with a kind, a name and an API group (or apiVersion) is an error too.
  [[nodiscard]] Result<Json> resolve(const Json& ref, std::string_view ns);

  // The label selector of the lists that answer references (none: every reference is read alone).
  void listBy(std::string labelSelector) { selector_ = std::move(labelSelector); }
  // Counts a reference that will be resolved in the namespace; non-references are ignored.
  void expect(const Json& ref, std::string_view ns);

  struct Resource {
    kube::GroupVersionResource gvr;
    bool namespaced = true;
  };
  // The resource serving the group and kind under the current contract.
  [[nodiscard]] Result<Resource> resourceFor(const std::string& group, const std::string& kind);

 private:
  [[nodiscard]] Result<Json> findDefinition(const std::string& group, const std::string& kind);
  // The object of the kind's list in the namespace, listing it first when the kind is expected
  // often enough; null when it is not listed or the list did not return it.
  const Json* listed(const Resource& resource, const std::string& key, std::string_view ns,
                     const std::string& name);

  ObjectSource& source_;
  std::map<std::string, Result<Resource>> cache_;  // "group/kind"
  std::optional<std::vector<Json>> allDefinitions_;
  std::string selector_;
  std::map<std::string, size_t, std::less<>> expected_;                    // "group/kind/ns"
  std::map<std::string, std::map<std::string, Json>, std::less<>> lists_;  // by name
};

// The API version among the definition's served versions that serves the current contract, else
// its storage version; empty when it names neither.
std::string contractVersion(const Json& crd);
// Kubernetes' version priority: GA before beta before alpha, higher numbers first, then other
// names in alphabetical order. True when `a` sorts before `b`.
bool versionPriorityLess(std::string_view a, std::string_view b);
// The plural Kubernetes derives from a kind ("KubeadmControlPlane" -> "kubeadmcontrolplanes",
// "ClusterClass" -> "clusterclasses", "Policy" -> "policies").
std::string pluralOf(std::string_view kind);

struct DiscoverOptions {
  std::string ShowOtherConditions;  // show-all-conditions
  bool Echo = false;                // show-details
  bool Grouping = false;            // show-group-members
  bool V1Beta1 = false;             // show-v1beta1
  RandomSource Random;              // group names; random when empty
};

// Reads the Cluster ns/name and builds its tree. Failures to read the Cluster or to list its
// Machines, MachinePools, MachineDeployments or MachineSets are returned unchanged; a reference
// that cannot be resolved leaves its node out.
[[nodiscard]] Result<std::unique_ptr<ObjectTree>> Discovery(ObjectSource& source,
                                                            std::string_view ns,
                                                            std::string_view name,
                                                            const DiscoverOptions& options);

// Whether `owner` is the controller of `obj`: a controller owner reference with the owner's API
// group, kind, name and UID.
bool isControlledBy(const kube::Object& obj, const kube::Object& owner);

}  // namespace brevik::inspect
