// Typed views over the JSON of the Kubernetes kinds the plug-in reads and writes.
//
// A view owns the object's JSON (`raw()` stays reachable and writable) and adds accessors named
// after the fields, e.g. `Cluster::topologyVersion()` for spec.topology.version or
// `Machine::phase()` for status.phase. A default-constructed view carries its apiVersion and kind,
// so it can be handed to the typed client to be filled:
//
//   kube::Cluster c;
//   BREVIK_CHECK(client.get(c, "ns", "c1"));
//   if (auto cond = c.condition("Available"); cond && cond->isTrue()) ...
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/yamljson.hpp"

namespace brevik::kube {

// Well-known labels and annotations.
inline constexpr std::string_view kClusterNameLabel = "cluster.x-k8s.io/cluster-name";
inline constexpr std::string_view kControlPlaneLabel = "cluster.x-k8s.io/control-plane";
inline constexpr std::string_view kDeploymentNameLabel =
    "topology.cluster.x-k8s.io/deployment-name";

// One entry of status.conditions (metav1.Condition, or the older Cluster API form).
struct Condition {
  std::string type;
  std::string status;  // "True", "False", "Unknown"
  std::string reason;
  std::string message;
  std::string lastTransitionTime;
  std::string severity;  // older Cluster API conditions only
  bool isTrue() const { return status == "True"; }
  bool isFalse() const { return status == "False"; }
};

// The condition records of the list at the dotted path of an object (empty when absent); entries
// that are not objects are skipped, fields that are not texts read as empty.
std::vector<Condition> conditionsAt(const Json& raw, std::string_view path);

// The one way to read a field of an object the plug-in did not write itself: each returns nullptr
// where a step is absent or its parent is not an object, and never throws.
//
// Value at a dotted path of the JSON ("spec.topology.version").
const Json* lookup(const Json& obj, std::string_view dottedPath);
// Value at a path of keys ({"spec", "topology", "version"}); keys may hold dots.
const Json* at(const Json& obj, std::span<const std::string_view> path);
inline const Json* at(const Json& obj, std::initializer_list<std::string_view> path) {
  return at(obj, std::span<const std::string_view>(path.begin(), path.size()));
}
// The field `key` when present and not null (a missing key and an explicit null both read as
// "not given").
const Json* field(const Json& obj, std::string_view key);
// The text of the field `key`; `otherwise` when the object or the field is absent or the field is
// not text.
std::string textField(const Json& obj, std::string_view key, std::string_view otherwise = {});
// The boolean of the field `key`; `otherwise` when absent or not a boolean.
bool boolField(const Json& obj, std::string_view key, bool otherwise = false);

class Object {
 public:
  Object() : raw_(Json::object()) {}
  explicit Object(Json raw) : raw_(std::move(raw)) {}
  Object(std::string_view apiVersion, std::string_view kind);
  virtual ~Object() = default;
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;
  Object(Object&&) noexcept = default;
  Object& operator=(Object&&) noexcept = default;

  Json& raw() { return raw_; }
  const Json& raw() const { return raw_; }
  // Replaces the JSON, keeping apiVersion and kind when the new value lacks them.
  void assign(Json raw);

  std::string apiVersion() const;
  std::string kind() const;
  // "group/version, Kind=Kind", as type information prints in messages.
  std::string typeString() const;
  std::string name() const;
  std::string namespaceName() const;
  std::string uid() const;
  std::string resourceVersion() const;
  std::string creationTimestamp() const;
  std::string deletionTimestamp() const;
  std::map<std::string, std::string> labels() const;
  std::map<std::string, std::string> annotations() const;
  std::optional<std::string> label(std::string_view key) const;
  std::optional<std::string> annotation(std::string_view key) const;
  bool hasLabel(std::string_view key) const { return label(key).has_value(); }
  const Json& ownerReferences() const;

  void setName(std::string_view name);
  void setNamespace(std::string_view ns);
  void setLabel(std::string_view key, std::string_view value);
  void setAnnotation(std::string_view key, std::string_view value);

  // status.conditions in order, and one of them by type.
  std::vector<Condition> conditions() const;
  std::optional<Condition> condition(std::string_view type) const;
  // The older Cluster API conditions kept at status.deprecated.v1beta1.conditions.
  std::optional<Condition> deprecatedV1Beta1Condition(std::string_view type) const;

  // Helpers for the accessors of the views.
  std::string stringAt(std::string_view path) const;
  std::optional<int64_t> intAt(std::string_view path) const;
  std::optional<bool> boolAt(std::string_view path) const;

 protected:
  Json raw_;
};

// A list of objects of one kind, filled by the typed client.
class ObjectList {
 public:
  // `apiVersion` and `kind` of the items (not of the list).
  ObjectList(std::string_view apiVersion, std::string_view kind)
      : apiVersion_(apiVersion), kind_(kind) {}
  virtual ~ObjectList() = default;
  const std::string& itemApiVersion() const { return apiVersion_; }
  const std::string& itemKind() const { return kind_; }
  // "group/version, Kind=KindList".
  std::string typeString() const;
  // The list's metadata (resourceVersion, continue).
  const Json& listMeta() const { return meta_; }
  // Takes the parsed list; items are moved out of it.
  virtual void assignList(Json list);
  // Takes items read one by one (each already carrying its apiVersion and kind) and the list's
  // metadata.
  void assignRead(std::vector<Json>&& items, Json meta) {
    meta_ = std::move(meta);
    assignItems(std::move(items));
  }
  virtual size_t size() const = 0;

 protected:
  virtual void assignItems(std::vector<Json>&& items) = 0;
  std::string apiVersion_;
  std::string kind_;
  Json meta_ = Json::object();
};

// The list of a view type T (T needs static kApiVersion and kKind).
template <class T>
class List final : public ObjectList {
 public:
  List() : ObjectList(T::kApiVersion, T::kKind) {}
  std::vector<T> items;
  size_t size() const override { return items.size(); }

 protected:
  void assignItems(std::vector<Json>&& in) override {
    items.clear();
    items.reserve(in.size());
    for (auto& j : in) {
      T t;
      t.assign(std::move(j));
      items.push_back(std::move(t));
    }
  }
};

#define BREVIK_KUBE_KIND(Type, ApiVersion, Kind)              \
  static constexpr std::string_view kApiVersion = ApiVersion; \
  static constexpr std::string_view kKind = Kind;             \
  Type() : Object(kApiVersion, kKind) {}                      \
  explicit Type(Json raw) : Object(kApiVersion, kKind) {      \
    assign(std::move(raw));                                   \
  }

// A generic object of any kind (apiVersion and kind set by the caller).
class Unstructured : public Object {
 public:
  using Object::Object;
};

class Cluster : public Object {
 public:
  BREVIK_KUBE_KIND(Cluster, "cluster.x-k8s.io/v1beta2", "Cluster")
  bool hasTopology() const;
  std::string topologyVersion() const { return stringAt("spec.topology.version"); }
  std::string topologyClassName() const { return stringAt("spec.topology.classRef.name"); }
  std::string topologyClassNamespace() const {
    return stringAt("spec.topology.classRef.namespace");
  }
  std::optional<int64_t> controlPlaneReplicas() const {
    return intAt("spec.topology.controlPlane.replicas");
  }
  // spec.topology.workers.machineDeployments (an empty array when absent).
  Json topologyMachineDeployments() const;
  std::string phase() const { return stringAt("status.phase"); }
  std::string controlPlaneEndpointHost() const {
    return stringAt("spec.controlPlaneEndpoint.host");
  }
  std::optional<int64_t> controlPlaneEndpointPort() const {
    return intAt("spec.controlPlaneEndpoint.port");
  }
};

class Machine : public Object {
 public:
  BREVIK_KUBE_KIND(Machine, "cluster.x-k8s.io/v1beta2", "Machine")
  std::string phase() const { return stringAt("status.phase"); }
  std::string version() const { return stringAt("spec.version"); }
  std::string clusterName() const { return stringAt("spec.clusterName"); }
  std::string nodeRefName() const { return stringAt("status.nodeRef.name"); }
  std::string providerID() const { return stringAt("spec.providerID"); }
  bool isControlPlane() const { return hasLabel(kControlPlaneLabel); }
};

// Replica counts shared by MachineDeployment and KubeadmControlPlane.
class Replicated : public Object {
 public:
  using Object::Object;
  std::optional<int64_t> specReplicas() const { return intAt("spec.replicas"); }
  std::optional<int64_t> replicas() const { return intAt("status.replicas"); }
  std::optional<int64_t> readyReplicas() const { return intAt("status.readyReplicas"); }
  std::optional<int64_t> availableReplicas() const { return intAt("status.availableReplicas"); }
  std::optional<int64_t> upToDateReplicas() const { return intAt("status.upToDateReplicas"); }
};

class MachineDeployment : public Replicated {
 public:
  static constexpr std::string_view kApiVersion = "cluster.x-k8s.io/v1beta2";
  static constexpr std::string_view kKind = "MachineDeployment";
  MachineDeployment() : Replicated(kApiVersion, kKind) {}
  explicit MachineDeployment(Json raw) : Replicated(kApiVersion, kKind) { assign(std::move(raw)); }
  std::string clusterName() const { return stringAt("spec.clusterName"); }
  std::string version() const { return stringAt("spec.template.spec.version"); }
  std::string phase() const { return stringAt("status.phase"); }
};

class KubeadmControlPlane : public Replicated {
 public:
  static constexpr std::string_view kApiVersion = "controlplane.cluster.x-k8s.io/v1beta2";
  static constexpr std::string_view kKind = "KubeadmControlPlane";
  KubeadmControlPlane() : Replicated(kApiVersion, kKind) {}
  explicit KubeadmControlPlane(Json raw) : Replicated(kApiVersion, kKind) {
    assign(std::move(raw));
  }
  std::string version() const { return stringAt("spec.version"); }
};

class MachineSet : public Object {
 public:
  BREVIK_KUBE_KIND(MachineSet, "cluster.x-k8s.io/v1beta2", "MachineSet")
};
class MachinePool : public Object {
 public:
  BREVIK_KUBE_KIND(MachinePool, "cluster.x-k8s.io/v1beta2", "MachinePool")
};
class ClusterClass : public Object {
 public:
  BREVIK_KUBE_KIND(ClusterClass, "cluster.x-k8s.io/v1beta2", "ClusterClass")
  const Json* variables() const { return lookup(raw_, "spec.variables"); }
};
class MachineHealthCheck : public Object {
 public:
  BREVIK_KUBE_KIND(MachineHealthCheck, "cluster.x-k8s.io/v1beta2", "MachineHealthCheck")
  std::string clusterName() const { return stringAt("spec.clusterName"); }
};

// Cluster API management tool's provider record.
class Provider : public Object {
 public:
  BREVIK_KUBE_KIND(Provider, "clusterctl.cluster.x-k8s.io/v1alpha3", "Provider")
  // "CoreProvider", "BootstrapProvider", "InfrastructureProvider", "ControlPlaneProvider"...
  std::string type() const { return stringAt("type"); }
  std::string providerName() const { return stringAt("providerName"); }
  std::string version() const { return stringAt("version"); }
};

class Secret : public Object {
 public:
  BREVIK_KUBE_KIND(Secret, "v1", "Secret")
  std::string type() const { return stringAt("type"); }
  // The decoded value under data[key] (stringData is folded in by the server); nullopt when
  // absent. A value that is not base64 is an error.
  [[nodiscard]] Result<std::optional<std::string>> data(std::string_view key) const;
};

class ConfigMap : public Object {
 public:
  BREVIK_KUBE_KIND(ConfigMap, "v1", "ConfigMap")
  std::optional<std::string> data(std::string_view key) const;
};

class Namespace : public Object {
 public:
  BREVIK_KUBE_KIND(Namespace, "v1", "Namespace")
};

class KubernetesRelease : public Object {
 public:
  BREVIK_KUBE_KIND(KubernetesRelease, "kubernetes.orvane.com/v1alpha1", "KubernetesRelease")
  std::string version() const { return stringAt("spec.version"); }
};

class KestrelKubernetesRelease : public Object {
 public:
  BREVIK_KUBE_KIND(KestrelKubernetesRelease, "run.kestrel.orvane.com/v1alpha1",
                   "KestrelKubernetesRelease")
  std::string version() const { return stringAt("spec.version"); }
  std::string kubernetesVersion() const { return stringAt("spec.kubernetes.version"); }
};

class ClusterBootstrap : public Object {
 public:
  BREVIK_KUBE_KIND(ClusterBootstrap, "run.kestrel.orvane.com/v1alpha3", "ClusterBootstrap")
};

class OSImage : public Object {
 public:
  BREVIK_KUBE_KIND(OSImage, "run.kestrel.orvane.com/v1alpha3", "OSImage")
};

// The package controller's package (data.packaging group).
class Package : public Object {
 public:
  BREVIK_KUBE_KIND(Package, "data.packaging.bastide.dev/v1alpha1", "Package")
  std::string refName() const { return stringAt("spec.refName"); }
  std::string version() const { return stringAt("spec.version"); }
};

class PackageInstall : public Object {
 public:
  BREVIK_KUBE_KIND(PackageInstall, "packaging.bastide.dev/v1alpha1", "PackageInstall")
  std::string usefulErrorMessage() const { return stringAt("status.usefulErrorMessage"); }
  std::string packageRefName() const { return stringAt("spec.packageRef.refName"); }
};

class VirtualMachineClass : public Object {
 public:
  BREVIK_KUBE_KIND(VirtualMachineClass, "vmoperator.orvane.com/v1alpha2", "VirtualMachineClass")
  std::optional<int64_t> hardwareCpus() const { return intAt("spec.hardware.cpus"); }
  // The memory quantity as written ("8Gi").
  std::string hardwareMemory() const;
};

class VirtualMachine : public Object {
 public:
  BREVIK_KUBE_KIND(VirtualMachine, "vmoperator.orvane.com/v1alpha2", "VirtualMachine")
};

class AlderaMachine : public Object {
 public:
  BREVIK_KUBE_KIND(AlderaMachine, "orvane.infrastructure.cluster.x-k8s.io/v1beta2", "AlderaMachine")
};

class JWTAuthenticator : public Object {
 public:
  BREVIK_KUBE_KIND(JWTAuthenticator, "authentication.concierge.seliga.dev/v1alpha1",
                   "JWTAuthenticator")
};

}  // namespace brevik::kube
