// The object tree of one workload cluster: the Cluster at the root, its Cluster API objects below,
// virtual nodes that only structure the view ("Workers", "Other") and group nodes that stand for
// several like machines.
//
//   ObjectTree tree(typedObject(clusterJson), {.Grouping = true});
//   auto [added, visible] = tree.Add(tree.GetRoot(), typedObject(machineJson),
//                                    {.MetaName = "", .GroupingObject = true});
//
// Presentation hints travel as annotations on the in-memory objects only; nothing is written
// back to the server.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kube/objects.hpp"

namespace brevik::inspect {

inline constexpr std::string_view kMetaNameAnnotation = "tree.cluster.x-k8s.io.io/meta-name";
inline constexpr std::string_view kGroupingObjectAnnotation =
    "tree.cluster.x-k8s.io.io/grouping-object";
inline constexpr std::string_view kGroupObjectAnnotation = "tree.cluster.x-k8s.io.io/group-object";
inline constexpr std::string_view kGroupItemsAnnotation = "tree.cluster.x-k8s.io.io/group-items";
inline constexpr std::string_view kVirtualObjectAnnotation =
    "tree.cluster.x-k8s.io.io/virtual-object";
inline constexpr std::string_view kShowConditionsAnnotation =
    "tree.cluster.x-k8s.io.io/show-conditions";

inline constexpr std::string_view kVirtualApiVersion = "virtual.cluster.x-k8s.io/v1beta2";

// How a node came to be: a typed Cluster API object (Cluster, Machine, MachineDeployment,
// MachinePool), an object read through a contract reference, or a node made for the view.
enum class ObjectSort { Typed, Untyped, Virtual };

// One node: the object's JSON and its sort.
class TreeObject : public kube::Object {
 public:
  TreeObject(Json raw, ObjectSort sort) : kube::Object(std::move(raw)), sort_(sort) {}
  ObjectSort sort() const { return sort_; }

 private:
  ObjectSort sort_;
};
using ObjectPtr = std::shared_ptr<TreeObject>;

ObjectPtr typedObject(Json raw);
ObjectPtr untypedObject(Json raw);
// A view node: apiVersion "virtual.cluster.x-k8s.io/v1beta2", the kind, namespace and name, the
// UID "<apiVersion>, Kind=<kind>, <namespace>/<name>" and the virtual-object annotation.
ObjectPtr VirtualObject(std::string_view ns, std::string_view kind, std::string_view name);

// Readers of the annotations; an object without them reads as absent or false. Booleans are
// true for "1", "t", "T", "TRUE", "true" and "True" only.
std::string GetMetaName(const TreeObject& obj);
bool IsGroupingObject(const TreeObject& obj);
bool IsGroupObject(const TreeObject& obj);
std::string GetGroupItems(const TreeObject& obj);
bool IsVirtualObject(const TreeObject& obj);
bool IsShowConditionsObject(const TreeObject& obj);

// Whether the object is selected by a show-all-conditions value: a comma-separated list of kinds
// or kind/name entries, or "all" (case-insensitive). An empty value selects nothing.
bool matchesShowConditions(std::string_view showOtherConditions, const TreeObject& obj);

// Six characters drawn from the digits and lower-case letters (the unique part of group names).
using RandomSource = std::function<std::string()>;
RandomSource defaultRandomSource();

struct ObjectTreeOptions {
  // show-all-conditions: objects it selects get the show-conditions annotation.
  std::string ShowOtherConditions;
  // show-details: keep infrastructure machines and bootstrap configurations that only repeat
  // their machine's state.
  bool Echo = false;
  // show-group-members: like machines under a grouping object collapse into group nodes.
  bool Grouping = false;
  // show-v1beta1: compare and group by V1Beta1 Ready instead of Available, Ready and UpToDate.
  bool V1Beta1 = false;
};

// Per-call options of Add.
struct AddObjectOptions {
  std::string MetaName;         // shown before the name ("ControlPlane - KubeadmControlPlane/x")
  bool GroupingObject = false;  // its children may be grouped (when the tree groups)
  bool NoEcho = false;          // drop it when it only repeats its parent's state
};

struct AddResult {
  bool added = false;    // the object is in the tree, itself or inside a group
  bool visible = false;  // it is a node of its own
};

class ObjectTree {
 public:
  // An empty tree around the root (the Cluster, not entered among the items); the root gets the
  // show-conditions annotation when selected. `random` makes group names (the default when empty).
  ObjectTree(ObjectPtr root, ObjectTreeOptions options, RandomSource random = {});

  // Adds the object under the parent: drops an echo, collapses it into a group of like siblings
  // under a grouping parent, or links it as a node of its own.
  AddResult Add(const ObjectPtr& parent, const ObjectPtr& obj,
                const AddObjectOptions& options = {});

  const ObjectPtr& GetRoot() const { return root_; }
  const ObjectTreeOptions& options() const { return options_; }
  // The children of a node, in no defined order.
  std::vector<ObjectPtr> GetObjectsByParent(std::string_view uid) const;
  // The parent's UID of a node; empty for the root and unknown nodes.
  std::string parentOf(std::string_view uid) const;
  // The number of nodes besides the root.
  size_t size() const { return items_.size(); }

 private:
  bool sameConditions(const TreeObject& a, const TreeObject& b) const;
  ObjectPtr createGroup(const TreeObject& sibling, const TreeObject& obj);
  void updateGroup(TreeObject& group, const TreeObject& obj) const;
  void addInner(const TreeObject& parent, const ObjectPtr& obj);
  void remove(const TreeObject& parent, const TreeObject& obj);

  ObjectPtr root_;
  ObjectTreeOptions options_;
  RandomSource random_;
  std::map<std::string, ObjectPtr, std::less<>> items_;
  std::map<std::string, std::set<std::string>, std::less<>> ownership_;
  std::map<std::string, std::string, std::less<>> parentship_;
};

}  // namespace brevik::inspect
