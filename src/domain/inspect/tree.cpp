/*
 * Keeps an in-memory tree of Kubernetes objects in three maps keyed by UID and decides, as objects
 * arrive, whether one is dropped, folded into a group or linked as a node. Control enters at
 * ObjectTree::Add: it marks the object for condition display, tests whether it merely echoes the
 * parent, then looks for a like sibling under a grouping parent. A match leads to updateGroup or
 * createGroup, which work on a virtual object whose annotation lists the members. A parent has to
 * be added before its children, because grouping depends on the annotation the parent received in
 * its own Add.
 */
#include "inspect/tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "inspect/conditions.hpp"
#include "kube/objects.hpp"
#include "util/text.hpp"

namespace brevik::inspect {
namespace {

// The boolean text parser's answer; anything it cannot read counts as false.
bool parseBool(const std::optional<std::string>& v) {
  if (!v) return false;
  return *v == "1" || *v == "t" || *v == "T" || *v == "TRUE" || *v == "true" || *v == "True";
}

// The separator has to match the joins in createGroup and updateGroup, since the member list is
// stored as one annotation text.
std::vector<std::string> splitItems(const std::string& items) {
  if (items.empty()) return {};
  return text::split(items, ", ");
}

// The condition entry of the given type as stored (JSON), or null.
const Json* conditionEntry(const TreeObject& obj, std::string_view path, std::string_view type) {
  // A path that leads nowhere or to something other than an array gives null; of several entries
  // with the same type the first wins.
  const Json* list = kube::lookup(obj.raw(), path);
  if (list == nullptr || !list->is_array()) return nullptr;
  for (const auto& c : *list) {
    if (c.is_object() && kube::textField(c, "type") == type) return &c;
  }
  return nullptr;
}

// The earlier of two lastTransitionTime texts; one that does not parse loses to one that does.
std::string earlierTime(const std::string& a, const std::string& b) {
  // Returns one of the two texts as it stands, not a reformatted time. Of 10:00 and 09:00 on one
  // day the second is chosen; equal times, or two texts that both fail to parse, give `a`.
  auto ta = parseTime(a), tb = parseTime(b);
  if (!ta) return tb ? b : a;
  if (!tb) return a;
  return *tb < *ta ? b : a;
}

// createGroup writes this path key by key and updateGroup walks it the same way, so all three have
// to change together.
constexpr std::string_view kV1Beta1Path = "status.deprecated.v1beta1.conditions";

}  // namespace

ObjectPtr typedObject(Json raw) {
  return std::make_shared<TreeObject>(std::move(raw), ObjectSort::Typed);
}

// The sort matters in createGroup, which leaves UpToDate out of a group made from an untyped
// object.
ObjectPtr untypedObject(Json raw) {
  return std::make_shared<TreeObject>(std::move(raw), ObjectSort::Untyped);
}

// The UID depends on kind, namespace and name alone, so two view nodes that agree in all three
// share one key in the tree's maps and the later replaces the earlier. The random part of group
// names keeps groups apart.
ObjectPtr VirtualObject(std::string_view ns, std::string_view kind, std::string_view name) {
  Json raw = {
      {"apiVersion", std::string(kVirtualApiVersion)},
      {"kind", std::string(kind)},
      {"metadata",
       {{"namespace", std::string(ns)},
        {"name", std::string(name)},
        {"uid", fmt::format("{}, Kind={}, {}/{}", kVirtualApiVersion, kind, ns, name)},
        {"annotations", {{std::string(kVirtualObjectAnnotation), "True"}}}}},
  };
  return std::make_shared<TreeObject>(std::move(raw), ObjectSort::Virtual);
}

std::string GetMetaName(const TreeObject& obj) {
  return obj.annotation(kMetaNameAnnotation).value_or("");
}
bool IsGroupingObject(const TreeObject& obj) {
  return parseBool(obj.annotation(kGroupingObjectAnnotation));
}
bool IsGroupObject(const TreeObject& obj) {
  return parseBool(obj.annotation(kGroupObjectAnnotation));
}
std::string GetGroupItems(const TreeObject& obj) {
  return obj.annotation(kGroupItemsAnnotation).value_or("");
}
bool IsVirtualObject(const TreeObject& obj) {
  return parseBool(obj.annotation(kVirtualObjectAnnotation));
}
bool IsShowConditionsObject(const TreeObject& obj) {
  return parseBool(obj.annotation(kShowConditionsAnnotation));
}

bool matchesShowConditions(std::string_view showOtherConditions, const TreeObject& obj) {
  if (showOtherConditions.empty()) return false;
  const std::string kind = text::toLower(obj.kind());
  // For "Machine/m-1, Cluster" the entries become "machine/m-1", which selects just the Machine
  // named m-1, and "cluster", which selects any Cluster. Blank entries, as from a doubled comma,
  // are skipped.
  for (const auto& raw : text::split(text::toLower(showOtherConditions), ",")) {
    const std::string entry(text::trimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "all") return true;
    const auto parts = text::split(entry, "/");
    if (parts.size() == 2) {
      if (parts[0] == kind && parts[1] == obj.name()) return true;
    } else if (parts[0] == kind) {
      return true;
    }
  }
  return false;
}

RandomSource defaultRandomSource() {
  // The engine sits behind a shared pointer so that copies of the returned function advance one
  // common state; with an engine per copy, two copies would produce the same names.
  auto engine = std::make_shared<std::mt19937>(std::random_device{}());
  return [engine] {
    static constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
    // Both bounds are inclusive, hence the minus one: indexes run from 0 to 35.
    std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
    std::string out;
    for (int i = 0; i < 6; ++i) out += kAlphabet[pick(*engine)];
    return out;
  };
}

ObjectTree::ObjectTree(ObjectPtr root, ObjectTreeOptions options, RandomSource random)
    : root_(std::move(root)),
      options_(std::move(options)),
      random_(random ? std::move(random) : defaultRandomSource()) {
  // The root never passes through Add, so its selection has to be applied here.
  if (root_ && matchesShowConditions(options_.ShowOtherConditions, *root_)) {
    root_->setAnnotation(kShowConditionsAnnotation, "True");
  }
}

bool ObjectTree::sameConditions(const TreeObject& a, const TreeObject& b) const {
  if (options_.V1Beta1) {
    return sameV1Beta1Condition(GetV1Beta1ReadyCondition(a), GetV1Beta1ReadyCondition(b));
  }
  // All three conditions have to agree; machines that are equally Ready but differ in UpToDate
  // stay apart.
  return sameCondition(GetAvailableCondition(a), GetAvailableCondition(b)) &&
         sameCondition(GetReadyCondition(a), GetReadyCondition(b)) &&
         sameCondition(GetMachineUpToDateCondition(a), GetMachineUpToDateCondition(b));
}

AddResult ObjectTree::Add(const ObjectPtr& parent, const ObjectPtr& obj,
                          const AddObjectOptions& options) {
  if (!parent || !obj) return {};

  if (matchesShowConditions(options_.ShowOtherConditions, *obj)) {
    obj->setAnnotation(kShowConditionsAnnotation, "True");
  }

  // An object that only repeats its parent's state is left out unless details are asked for.
  if (options.NoEcho && !options_.Echo) {
    // Two cases count as an echo: the object's Ready is True, so there is nothing to report, or
    // its Ready matches the parent's. A failing object whose Ready differs from the parent's is
    // kept.
    if (options_.V1Beta1) {
      auto ready = GetV1Beta1ReadyCondition(*obj);
      if ((ready && ready->isTrue()) ||
          sameV1Beta1Condition(ready, GetV1Beta1ReadyCondition(*parent))) {
        return {};
      }
    } else {
      auto ready = GetReadyCondition(*obj);
      if ((ready && ready->isTrue()) || sameCondition(ready, GetReadyCondition(*parent))) {
        return {};
      }
    }
  }

  if (!options.MetaName.empty()) obj->setAnnotation(kMetaNameAnnotation, options.MetaName);

  if (IsGroupingObject(*parent)) {
    // Sorting by kind and name makes the first match independent of the UID order in which the
    // children are stored. "Machine" sorts before "MachineGroup", so single machines are tried
    // before groups of them.
    auto siblings = GetObjectsByParent(parent->uid());
    std::stable_sort(siblings.begin(), siblings.end(), [](const ObjectPtr& a, const ObjectPtr& b) {
      if (a->kind() != b->kind()) return a->kind() < b->kind();
      return a->name() < b->name();
    });
    // Has to equal the kind that createGroup gives its node, or existing groups would not be
    // recognised.
    const std::string groupKind = obj->kind() + "Group";
    for (const auto& sibling : siblings) {
      if (!sameConditions(*sibling, *obj)) continue;
      const bool isGroup = IsGroupObject(*sibling);
      if (isGroup && sibling->kind() == groupKind) {
        // The object lives on only as a name in the group's list. It gets no entry in the maps,
        // which the caller learns from visible being false.
        updateGroup(*sibling, *obj);
        return {true, false};
      }
      if (!isGroup && sibling->kind() != obj->kind()) continue;
      // The second like object turns a single sibling into a group: the new node takes both names,
      // then the sibling leaves the tree together with its subtree. The `siblings` vector still
      // holds a pointer to it, so the reference stays valid during the removal.
      auto group = createGroup(*sibling, *obj);
      addInner(*parent, group);
      remove(*parent, *sibling);
      return {true, false};
    }
  }

  // Affects later Add calls that use this object as the parent; without tree-wide grouping the
  // per-call request has no effect.
  if (options.GroupingObject && options_.Grouping) {
    obj->setAnnotation(kGroupingObjectAnnotation, "True");
  }
  addInner(*parent, obj);
  return {true, true};
}

// Builds the group from the newly arriving object; the sibling contributes its name and, in
// V1Beta1 mode, its transition time. The node is not linked here, which is left to Add.
ObjectPtr ObjectTree::createGroup(const TreeObject& sibling, const TreeObject& obj) {
  const std::string kind = fmt::format("{}Group", obj.kind());
  std::string name;
  if (options_.V1Beta1) {
    auto ready = GetV1Beta1ReadyCondition(obj);
    name = ready ? fmt::format("zz_{}_{}_{}_{}", ready->status, ready->severity, ready->reason,
                               random_())
                 : fmt::format("zzz_{}", random_());
  } else {
    auto ready = GetReadyCondition(obj);
    // Status True, reason Ok and random text abc123 give "zz_True_Ok_abc123"; without a Ready
    // condition the name is "zzz_abc123".
    name = ready ? fmt::format("zz_{}_{}_{}", ready->status, ready->reason, random_())
                 : fmt::format("zzz_{}", random_());
  }
  auto group = VirtualObject(obj.namespaceName(), kind, name);
  group->setAnnotation(kGroupObjectAnnotation, "True");
  std::vector<std::string> items = {obj.name(), sibling.name()};
  std::sort(items.begin(), items.end());
  group->setAnnotation(kGroupItemsAnnotation, text::join(items, ", "));

  if (options_.V1Beta1) {
    if (const Json* ready = conditionEntry(obj, kV1Beta1Path, "Ready")) {
      Json copy = *ready;
      std::string when = kube::textField(copy, "lastTransitionTime");
      if (auto other = GetV1Beta1ReadyCondition(sibling)) {
        // The group shows how long the state has lasted for its longest-standing member, so the
        // earlier time is kept. The message is blanked because it belongs to one member only.
        when = earlierTime(when, other->lastTransitionTime);
      }
      if (!when.empty()) copy["lastTransitionTime"] = when;
      copy["message"] = "";
      group->raw()["status"]["deprecated"]["v1beta1"]["conditions"] = Json::array({copy});
    }
  } else {
    // These copies are what sameConditions compares when the next object arrives; without them
    // later like objects would not match the group.
    Json conditions = Json::array();
    for (std::string_view type : {"Available", "Ready", "UpToDate"}) {
      if (type == "UpToDate" && obj.sort() == ObjectSort::Untyped) continue;
      if (const Json* c = conditionEntry(obj, "status.conditions", type)) conditions.push_back(*c);
    }
    if (!conditions.empty()) group->raw()["status"]["conditions"] = std::move(conditions);
  }
  return group;
}

void ObjectTree::updateGroup(TreeObject& group, const TreeObject& obj) const {
  auto items = splitItems(GetGroupItems(group));
  // Adding m-2 to "m-1, m-3" gives "m-1, m-2, m-3". The order is that of text, so m-10 comes
  // before m-2.
  items.push_back(obj.name());
  std::sort(items.begin(), items.end());
  group.setAnnotation(kGroupItemsAnnotation, text::join(items, ", "));
  // Outside V1Beta1 mode the conditions stay as createGroup copied them.
  if (!options_.V1Beta1) return;
  Json& raw = group.raw();
  // A group made from an object without a Ready entry has no status, so there is no time to
  // update. Testing before indexing also keeps the lookups from creating empty keys.
  if (!raw.contains("status") || !raw["status"].contains("deprecated")) return;
  Json& deprecated = raw["status"]["deprecated"];
  if (!deprecated.is_object() || !deprecated.contains("v1beta1")) return;
  Json& v1beta1 = deprecated["v1beta1"];
  if (!v1beta1.is_object() || !v1beta1.contains("conditions")) return;
  Json* list = &v1beta1["conditions"];
  if (!list->is_array()) return;
  for (auto& c : *list) {
    if (!c.is_object() || kube::textField(c, "type") != "Ready") continue;
    std::string when = kube::textField(c, "lastTransitionTime");
    if (auto other = GetV1Beta1ReadyCondition(obj)) {
      when = earlierTime(when, other->lastTransitionTime);
    }
    if (!when.empty()) c["lastTransitionTime"] = when;
    c["message"] = "";
  }
}

// The three maps have to change together: items_ holds the node, ownership_ leads down to children
// and parentship_ leads up. The parent need not be in items_, as the root is not.
void ObjectTree::addInner(const TreeObject& parent, const ObjectPtr& obj) {
  const std::string uid = obj->uid();
  items_[uid] = obj;
  ownership_[parent.uid()].insert(uid);
  parentship_[uid] = parent.uid();
}

void ObjectTree::remove(const TreeObject& parent, const TreeObject& obj) {
  const std::string uid = obj.uid();
  // Children go first, while ownership_ can still name them. GetObjectsByParent returns a separate
  // vector, so the recursive erasing does not disturb this loop.
  for (const auto& child : GetObjectsByParent(uid)) remove(obj, *child);
  ownership_.erase(uid);
  if (auto it = ownership_.find(parent.uid()); it != ownership_.end()) it->second.erase(uid);
  parentship_.erase(uid);
  items_.erase(uid);
}

std::vector<ObjectPtr> ObjectTree::GetObjectsByParent(std::string_view uid) const {
  std::vector<ObjectPtr> out;
  auto it = ownership_.find(uid);
  if (it == ownership_.end()) return out;
  for (const auto& child : it->second) {
    // A child UID without an item is skipped, so callers never receive a null pointer from a stale
    // link.
    if (auto item = items_.find(child); item != items_.end()) out.push_back(item->second);
  }
  return out;
}

std::string ObjectTree::parentOf(std::string_view uid) const {
  auto it = parentship_.find(uid);
  return it == parentship_.end() ? std::string() : it->second;
}

}  // namespace brevik::inspect
