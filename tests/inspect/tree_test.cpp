/*
 * Checks how ObjectTree links, hides and groups nodes while they are added, and how conditions are
 * read from them. The objects are built in memory: cond and object write the JSON, and typedObject
 * or untypedObject turns it into a node. Parents are added before their children, because what Add
 * does with a node depends on its parent and on the siblings already there. The remaining cases
 * cover the show-conditions filter, virtual objects and annotations, and the parsing of times.
 */
#include "inspect/tree.hpp"

#include <gtest/gtest.h>

#include "inspect/conditions.hpp"

namespace brevik::inspect {
namespace {

// A condition entry as the server stores it.
Json cond(std::string type, std::string status, std::string reason = "", std::string message = "",
          std::string severity = "", std::string when = "2024-05-01T08:00:00Z") {
  Json c = {{"type", type}, {"status", status}, {"lastTransitionTime", when}};
  // Empty texts are left out instead of stored, so a condition without a reason has no such key.
  if (!reason.empty()) c["reason"] = reason;
  if (!message.empty()) c["message"] = message;
  if (!severity.empty()) c["severity"] = severity;
  return c;
}

// The uid is made from the name alone, so objects of the same name share it whatever their kind.
// Tests that tell nodes apart by uid need distinct names, as with m3 and m3-infra.
Json object(std::string kind, std::string name, Json conditions = Json::array(),
            Json v1beta1 = Json::array()) {
  Json o = {{"apiVersion", "cluster.x-k8s.io/v1beta2"},
            {"kind", kind},
            {"metadata", {{"namespace", "ns"}, {"name", name}, {"uid", "uid-" + name}}}};
  // Current conditions and the older v1beta1 ones live at different paths, and an empty list
  // writes no path at all. An object can therefore have either kind, both or none.
  if (!conditions.empty()) o["status"]["conditions"] = conditions;
  if (!v1beta1.empty()) o["status"]["deprecated"]["v1beta1"]["conditions"] = v1beta1;
  return o;
}

// A ready machine: Available, Ready and UpToDate all True.
ObjectPtr readyMachine(std::string name, std::string readyMessage = "") {
  // The message goes into Ready alone; it lets a test make two machines differ in text but not in
  // status or reason.
  return typedObject(
      object("Machine", name,
             {cond("Available", "True", "Available"), cond("Ready", "True", "Ready", readyMessage),
              cond("UpToDate", "True", "UpToDate")}));
}

// A fixed suffix makes the names of groups predictable, as in "zz_True_Ready_abc123".
RandomSource fixedRandom() {
  return [] { return std::string("abc123"); };
}

std::vector<std::string> childNames(const ObjectTree& tree, const ObjectPtr& parent) {
  std::vector<std::string> out;
  for (const auto& c : tree.GetObjectsByParent(parent->uid())) out.push_back(c->name());
  // Sorted, so that tests do not depend on the order the tree returns children in.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ShowConditions, Matcher) {
  auto m1 = typedObject(object("Machine", "m1"));
  auto m2 = typedObject(object("Machine", "m2"));
  auto kcp = untypedObject(object("KubeadmControlPlane", "cp"));
  struct Case {
    const char* value;
    bool m1, m2, kcp;
  };
  // Items are separated by commas and compared without regard to case or surrounding blanks. In
  // the fourth row "Machine/m1" picks one machine by name, while the bare "kubeadmcontrolplane"
  // picks every object of that kind. Kinds compare whole: MachineDeployment does not select a
  // Machine.
  const Case cases[] = {
      {"", false, false, false},
      {"all", true, true, true},
      {" ALL ", true, true, true},
      {"Machine/m1,kubeadmcontrolplane", true, false, true},
      {"machine", true, true, false},
      {"machine/", false, false, false},    // two parts: kind and an empty name
      {"machine/m1/x", true, true, false},  // more parts: the kind alone counts
      {",, ,", false, false, false},
      {"MachineDeployment", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesShowConditions(c.value, *m1), c.m1) << c.value;
    EXPECT_EQ(matchesShowConditions(c.value, *m2), c.m2) << c.value;
    EXPECT_EQ(matchesShowConditions(c.value, *kcp), c.kcp) << c.value;
  }
}

TEST(ObjectTree, VirtualObjectsAndAnnotations) {
  // A virtual object has no uid from a server. One is formed from its API version, kind, namespace
  // and name, so the same view node gets the same uid each time.
  auto v = VirtualObject("ns", "WorkerGroup", "Workers");
  EXPECT_EQ(v->apiVersion(), "virtual.cluster.x-k8s.io/v1beta2");
  EXPECT_EQ(v->uid(), "virtual.cluster.x-k8s.io/v1beta2, Kind=WorkerGroup, ns/Workers");
  EXPECT_TRUE(IsVirtualObject(*v));
  EXPECT_FALSE(IsGroupObject(*v));
  EXPECT_EQ(GetMetaName(*v), "");

  auto o = typedObject(object("Machine", "m"));
  // The annotation is read as a boolean text, not merely tested for presence: "1" and "t" count as
  // true, while "yes" and the empty string do not. Each call replaces the value set before.
  for (const char* v : {"True", "true", "1", "t"}) {
    o->setAnnotation(kGroupingObjectAnnotation, v);
    EXPECT_TRUE(IsGroupingObject(*o)) << v;
  }
  for (const char* v : {"yes", "", "False"}) {
    o->setAnnotation(kGroupingObjectAnnotation, v);
    EXPECT_FALSE(IsGroupingObject(*o)) << v;
  }
}

TEST(ObjectTree, AddLinksAndReportsVisibility) {
  auto root = typedObject(object("Cluster", "c"));
  // The root is marked for its conditions by the constructor; it does not pass through Add.
  ObjectTree tree(root, {.ShowOtherConditions = "cluster"});
  EXPECT_TRUE(IsShowConditionsObject(*root));

  auto m = readyMachine("m");
  // A null parent or object is refused with a result, without a crash, and leaves the tree as it
  // was.
  EXPECT_FALSE(tree.Add(nullptr, m).added);
  EXPECT_FALSE(tree.Add(root, nullptr).added);

  auto r = tree.Add(root, m, {.MetaName = "Thing"});
  EXPECT_TRUE(r.added);
  EXPECT_TRUE(r.visible);
  EXPECT_EQ(GetMetaName(*m), "Thing");
  // The filter "cluster" names another kind, so the machine is not marked on being added.
  EXPECT_FALSE(IsShowConditionsObject(*m));
  EXPECT_EQ(tree.parentOf(m->uid()), root->uid());
  EXPECT_EQ(childNames(tree, root), std::vector<std::string>{"m"});
}

TEST(ObjectTree, EchoSuppression) {
  struct Case {
    const char* label;
    Json parentReady;  // current Ready of the parent (null: none)
    Json objReady;     // current Ready of the object (null: none)
    bool echo;         // show-details
    bool kept;
  };
  // An object is dropped when its Ready is True, or when it repeats its parent's Ready. Repeating
  // means the same status and reason: in the third row the messages "one" and "other" differ and
  // the object still goes. Two missing conditions also count as equal.
  const Case cases[] = {
      {"ready object dropped", cond("Ready", "False", "A"), cond("Ready", "True", "X"), false,
       false},
      {"ready object kept with details", cond("Ready", "False", "A"), cond("Ready", "True", "X"),
       true, true},
      {"same status and reason as parent", cond("Ready", "False", "A", "one"),
       cond("Ready", "False", "A", "other"), false, false},
      {"different reason shown", cond("Ready", "False", "A"), cond("Ready", "False", "B"), false,
       true},
      {"both without Ready", nullptr, nullptr, false, false},
      {"object without Ready under a parent with one", cond("Ready", "False", "A"), nullptr, false,
       true},
  };
  for (const auto& c : cases) {
    Json pc = Json::array(), oc = Json::array();
    // Null stands for no Ready condition: the array stays empty and object then writes no status.
    if (!c.parentReady.is_null()) pc.push_back(c.parentReady);
    if (!c.objReady.is_null()) oc.push_back(c.objReady);
    auto root = typedObject(object("Cluster", "c"));
    ObjectTree tree(root, {.Echo = c.echo});
    auto machine = typedObject(object("Machine", "m", pc));
    // Added without NoEcho, so the parent stays in the tree whatever its own Ready says.
    tree.Add(root, machine);
    auto infra = untypedObject(object("AlderaMachine", "m", oc));
    // NoEcho makes this object a candidate for dropping; the tree's Echo option overrules it.
    auto r = tree.Add(machine, infra, {.MetaName = "MachineInfrastructure", .NoEcho = true});
    EXPECT_EQ(r.added, c.kept) << c.label;
    // A dropped object is neither added nor visible. A machine folded into a group differs: it is
    // added but not visible.
    EXPECT_EQ(r.visible, c.kept) << c.label;
    EXPECT_EQ(tree.GetObjectsByParent(machine->uid()).size(), c.kept ? 1u : 0u) << c.label;
  }
}

TEST(ObjectTree, EchoSuppressionInV1Beta1ModeComparesSeverity) {
  auto root = typedObject(object("Cluster", "c"));
  // In this mode Ready comes from the deprecated v1beta1 list. The current lists are left empty,
  // so a comparison using them would find no difference between the two objects below.
  ObjectTree tree(root, {.V1Beta1 = true});
  auto machine =
      typedObject(object("Machine", "m", {}, {cond("Ready", "False", "R", "", "Warning")}));
  tree.Add(root, machine);
  // Differs from the machine only in the message, which does not count.
  auto sameAll = untypedObject(
      object("AlderaMachine", "a", {}, {cond("Ready", "False", "R", "x", "Warning")}));
  // Same status and reason, but Error against Warning: the severity alone keeps it in view.
  auto otherSeverity =
      untypedObject(object("KubeadmConfig", "b", {}, {cond("Ready", "False", "R", "", "Error")}));
  EXPECT_FALSE(tree.Add(machine, sameAll, {.NoEcho = true}).added);
  EXPECT_TRUE(tree.Add(machine, otherSeverity, {.NoEcho = true}).visible);
}

TEST(ObjectTree, LikeMachinesCollapseIntoOneGroup) {
  auto root = typedObject(object("Cluster", "c"));
  ObjectTree tree(root, {.Grouping = true}, fixedRandom());
  auto md = typedObject(object("MachineDeployment", "md"));
  // The request to group has an effect because the tree's Grouping option is on; the mark is
  // checked next.
  tree.Add(root, md, {.GroupingObject = true});
  ASSERT_TRUE(IsGroupingObject(*md));

  auto m3 = readyMachine("m3");
  // The first machine has no sibling to join, so it enters the tree as an ordinary node.
  auto r = tree.Add(md, m3);
  EXPECT_TRUE(r.visible);
  // A child of the first machine goes with it when the group replaces it.
  auto infra = untypedObject(object("AlderaMachine", "m3-infra", {cond("Ready", "False", "Boot")}));
  // Its Ready is False under a parent that is True, so the echo rule keeps it. It has to be in the
  // tree for the removal checked at the end to mean anything.
  ASSERT_TRUE(tree.Add(m3, infra, {.NoEcho = true}).visible);

  // The second like machine triggers the group, which takes the place of m3. Another message does
  // not prevent this.
  r = tree.Add(md, readyMachine("m1", "a different message"));
  EXPECT_TRUE(r.added);
  EXPECT_FALSE(r.visible);
  r = tree.Add(md, readyMachine("m2"));
  EXPECT_TRUE(r.added);
  EXPECT_FALSE(r.visible);

  auto children = tree.GetObjectsByParent(md->uid());
  ASSERT_EQ(children.size(), 1u);
  const auto& group = children[0];
  EXPECT_EQ(group->kind(), "MachineGroup");
  // The name is built from "zz", the status and reason of Ready, and the random suffix.
  EXPECT_EQ(group->name(), "zz_True_Ready_abc123");
  EXPECT_TRUE(IsGroupObject(*group));
  EXPECT_TRUE(IsVirtualObject(*group));
  // The members are listed in name order, although they were added as m3, m1, m2.
  EXPECT_EQ(GetGroupItems(*group), "m1, m2, m3");
  // The group carries the members' current conditions, and nothing else of them.
  EXPECT_EQ(GetReadyCondition(*group)->status, "True");
  EXPECT_EQ(GetMachineUpToDateCondition(*group)->reason, "UpToDate");
  EXPECT_FALSE(GetV1Beta1ReadyCondition(*group));
  EXPECT_EQ(tree.size(), 2u);  // md and the group: m3 and its infrastructure machine are gone
  // A uid no longer in the tree has the empty string as its parent.
  EXPECT_EQ(tree.parentOf(infra->uid()), "");
}

// One difference in status or reason among the compared conditions is enough to keep machines
// apart, and a condition that one of them lacks is a difference too.
TEST(ObjectTree, GroupingNeedsTheSameStatusAndReason) {
  auto root = typedObject(object("Cluster", "c"));
  ObjectTree tree(root, {.Grouping = true}, fixedRandom());
  auto md = typedObject(object("MachineDeployment", "md"));
  tree.Add(root, md, {.GroupingObject = true});
  auto a = readyMachine("a");
  auto b = typedObject(
      object("Machine", "b",
             {cond("Available", "True", "Available"), cond("Ready", "True", "OtherReason"),
              cond("UpToDate", "True", "UpToDate")}));
  auto c = typedObject(object(
      "Machine", "c", {cond("Available", "True", "Available"), cond("Ready", "True", "Ready")}));
  EXPECT_TRUE(tree.Add(md, a).visible);
  EXPECT_TRUE(tree.Add(md, b).visible);  // another Ready reason
  EXPECT_TRUE(tree.Add(md, c).visible);  // no UpToDate
  EXPECT_EQ(childNames(tree, md), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ObjectTree, NoGroupingWithoutTheFlagOrUnderPlainParents) {
  auto root = typedObject(object("Cluster", "c"));
  {
    // With the option off, the request made for the parent is not even recorded on it, and like
    // machines stay separate.
    ObjectTree tree(root, {.Grouping = false});
    auto md = typedObject(object("MachineDeployment", "md"));
    tree.Add(root, md, {.GroupingObject = true});
    EXPECT_FALSE(IsGroupingObject(*md));
    for (auto n : {"m1", "m2", "m3"}) EXPECT_TRUE(tree.Add(md, readyMachine(n)).visible);
    EXPECT_EQ(tree.GetObjectsByParent(md->uid()).size(), 3u);
  }
  {
    // Here the option is on, but neither virtual parent was added with GroupingObject. This is why
    // the machines under Other are listed one by one.
    ObjectTree tree(root, {.Grouping = true});
    auto workers = VirtualObject("ns", "WorkerGroup", "Workers");
    tree.Add(root, workers);
    auto other = VirtualObject("ns", "OtherGroup", "Other");
    tree.Add(workers, other);
    for (auto n : {"m1", "m2"}) EXPECT_TRUE(tree.Add(other, readyMachine(n)).visible);
    EXPECT_EQ(tree.GetObjectsByParent(other->uid()).size(), 2u);
  }
}

TEST(ObjectTree, V1Beta1GroupsKeepTheEarliestTransitionAndNoMessage) {
  auto root = typedObject(object("Cluster", "c"));
  ObjectTree tree(root, {.Grouping = true, .V1Beta1 = true}, fixedRandom());
  auto cp = untypedObject(object("KubeadmControlPlane", "cp"));
  tree.Add(root, cp, {.GroupingObject = true});
  auto machine = [](std::string name, std::string when, std::string message) {
    return typedObject(
        object("Machine", name, {}, {cond("Ready", "False", "Drain", message, "Warning", when)}));
  };
  // The earliest time belongs to the second of three machines, so keeping simply the first or the
  // last one seen would fail.
  tree.Add(cp, machine("b", "2024-05-01T09:00:00Z", "one"));
  tree.Add(cp, machine("a", "2024-05-01T10:00:00+02:00", "two"));  // 08:00 UTC: the earliest
  tree.Add(cp, machine("c", "2024-05-01T08:30:00Z", "three"));
  auto children = tree.GetObjectsByParent(cp->uid());
  ASSERT_EQ(children.size(), 1u);
  // In v1beta1 mode the severity stands between status and reason in the name.
  EXPECT_EQ(children[0]->name(), "zz_False_Warning_Drain_abc123");
  EXPECT_EQ(GetGroupItems(*children[0]), "a, b, c");
  auto ready = GetV1Beta1ReadyCondition(*children[0]);
  ASSERT_TRUE(ready);
  // Times are compared as instants, as text "10:00:00+02:00" would come after "08:30:00Z". The
  // winning text is kept as written, not converted to UTC.
  EXPECT_EQ(ready->lastTransitionTime, "2024-05-01T10:00:00+02:00");
  // The members' messages differ, so the group shows none of them.
  EXPECT_EQ(ready->message, "");
  EXPECT_EQ(ready->severity, "Warning");
}

// Two machines without conditions count as alike. With no status or reason to put in the name,
// "zzz_" and the suffix remain, which sorts after the "zz_" names because 'z' is greater than '_'.
TEST(ObjectTree, GroupsWithoutReadyGetTheBareName) {
  auto root = typedObject(object("Cluster", "c"));
  ObjectTree tree(root, {.Grouping = true}, fixedRandom());
  auto md = typedObject(object("MachineDeployment", "md"));
  tree.Add(root, md, {.GroupingObject = true});
  tree.Add(md, typedObject(object("Machine", "x")));
  tree.Add(md, typedObject(object("Machine", "y")));
  auto children = tree.GetObjectsByParent(md->uid());
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0]->name(), "zzz_abc123");
}

TEST(Conditions, ParseTime) {
  using namespace std::chrono;
  const auto base = sys_days(year(2024) / 5 / 1) + hours(10);
  EXPECT_EQ(parseTime("2024-05-01T10:00:00Z"), base);
  // An offset ahead of UTC is subtracted: 12:30 minus 2:30 is 10:00.
  EXPECT_EQ(parseTime("2024-05-01T12:30:00+02:30"), base);
  EXPECT_EQ(parseTime("2024-05-01T10:00:00.5Z"), base + milliseconds(500));
  // A text must be a complete time with a zone, on a date that exists, with nothing after it. A
  // clock counting nanoseconds in 64 bits ends in 2262, so later years have to be refused instead
  // of wrapping round.
  for (const char* bad :
       {"", "2024-05-01", "2024-05-01T10:00:00", "2024-13-01T10:00:00Z", "2024-02-30T10:00:00Z",
        "2024-05-01T10:00:00Zjunk", "x024-05-01T10:00:00Z",
        // Valid texts of times the system clock cannot hold.
        "9999-12-31T23:59:59Z", "2263-01-01T00:00:00Z", "1600-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parseTime(bad)) << bad;
  }
}

TEST(Conditions, UpToDateOnlyForTypedAndViewNodes) {
  Json o = object("AlderaMachine", "a", {cond("UpToDate", "True")});
  // The same JSON goes into both wrappers, so the way the node was made decides, not its kind or
  // content.
  EXPECT_FALSE(GetMachineUpToDateCondition(*untypedObject(o)));
  EXPECT_TRUE(GetMachineUpToDateCondition(*typedObject(o)));
  // A malformed list reads as empty.
  o["status"]["conditions"] = "broken";
  EXPECT_FALSE(GetReadyCondition(*untypedObject(o)));
}

}  // namespace
}  // namespace brevik::inspect
