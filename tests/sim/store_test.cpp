// The simulator's pure parts in process: store semantics, selectors, patches, fault rules and
// the scheduler.
#include "store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>

#include "faults.hpp"
#include "patch.hpp"
#include "scheduler.hpp"
#include "selector.hpp"

namespace {

using sim::Json;
using sim::ObjectStore;

// Gives each test a new store with the custom resource definitions loaded, one namespace, and the
// four resource types that the calls take as their first argument.
struct StoreFixture : ::testing::Test {
  ObjectStore store;
  sim::TypePtr clusters, secrets, namespaces, machines;

  void SetUp() override {
    // The definitions go in first, because the lookups of Cluster and Machine below depend on
    // them.
    for (auto& crd : sim::supervisorCrds()) ASSERT_TRUE(store.put(crd).has_value());
    // create() refuses a namespace that does not exist, so the tests need ns1 to be there.
    ASSERT_TRUE(
        store
            .put(Json::parse(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"ns1"}})"))
            .has_value());
    clusters = store.types().byKind("cluster.x-k8s.io/v1beta2", "Cluster");
    machines = store.types().byKind("cluster.x-k8s.io/v1beta2", "Machine");
    secrets = store.types().byKind("v1", "Secret");
    namespaces = store.types().byKind("v1", "Namespace");
    ASSERT_TRUE(clusters && machines && secrets && namespaces);
  }

  // Builds the JSON by joining text. extra lands after the spec, inside the outer object, so it
  // must start with a comma, as in ,"status":{"phase":"x"}. The name is not escaped and must not
  // contain quotes.
  Json cluster(const std::string& name, const std::string& extra = "") {
    return Json::parse(
        R"({"apiVersion":"cluster.x-k8s.io/v1beta2","kind":"Cluster","metadata":{"name":")" + name +
        R"("},"spec":{"paused":false})" + extra + "}");
  }
};

TEST_F(StoreFixture, CreateAssignsIdentityAndRefusesDuplicatesAndBadNames) {
  auto c = store.create(*clusters, "ns1", cluster("c1", R"(,"status":{"phase":"x"})"));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  const Json& m = (*c)->json["metadata"];
  // 36 characters is the length of a UUID in its usual text form, 32 hex digits and 4 hyphens.
  EXPECT_EQ(m["uid"].get<std::string>().size(), 36u);
  EXPECT_EQ(m["generation"], 1);
  EXPECT_EQ(m["namespace"], "ns1");
  // The version is a number on the stored object but a string in its JSON, as in the Kubernetes
  // API, and the two must agree.
  EXPECT_EQ(m["resourceVersion"], std::to_string((*c)->resourceVersion));
  EXPECT_FALSE((*c)->json.contains("status"));  // status is written through /status only
  // The object carries its serialized form next to the JSON, and the two must not drift apart.
  EXPECT_EQ((*c)->text, (*c)->json.dump());

  auto dup = store.create(*clusters, "ns1", cluster("c1"));
  ASSERT_FALSE(dup.has_value());
  // This message names the resource by its plural and group, while the invalid-name message below
  // uses the kind and group.
  EXPECT_EQ(dup.error().message(), "clusters.cluster.x-k8s.io \"c1\" already exists");
  EXPECT_TRUE(dup.error().is(sim::ErrorKind::AlreadyExists));

  // Breaks the naming rule twice, with capital letters and with an underscore.
  auto bad = store.create(*clusters, "ns1", cluster("Bad_Name"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is(sim::ErrorKind::Invalid));
  EXPECT_TRUE(bad.error().message().starts_with(
      "Cluster.cluster.x-k8s.io \"Bad_Name\" is invalid: metadata.name: Invalid value: "
      "\"Bad_Name\": a lowercase RFC 1123 subdomain"));

  auto missingNs = store.create(*clusters, "nope", cluster("c2"));
  ASSERT_FALSE(missingNs.has_value());
  EXPECT_EQ(missingNs.error().message(), "namespaces \"nope\" not found");

  Json gen = cluster("");
  // Replaces the whole metadata, so no name is left and the store has to make one from the prefix.
  gen["metadata"] = {{"generateName", "c-"}};
  auto g = store.create(*clusters, "ns1", gen);
  ASSERT_TRUE(g.has_value());
  // The prefix "c-" has 2 characters and the generated suffix 5, which makes 7.
  EXPECT_EQ((*g)->name().size(), 7u);
  EXPECT_TRUE((*g)->name().starts_with("c-"));
}

TEST_F(StoreFixture, UpdatesCheckResourceVersionAndSplitStatus) {
  auto c = *store.create(*clusters, "ns1", cluster("c1"));
  // The copy keeps the resourceVersion of the created object. The first update needs it to be
  // current, and the second uses the same copy to be out of date.
  Json next = c->json;
  next["spec"]["paused"] = true;
  next["status"] = {{"phase", "ignored"}};
  auto u = store.update(*clusters, "ns1", "c1", next);
  ASSERT_TRUE(u.has_value()) << u.error().message();
  // The changed spec moves the generation from 1 to 2. The status in the same write is dropped
  // without an error.
  EXPECT_EQ((*u)->json["metadata"]["generation"], 2);
  EXPECT_FALSE((*u)->json.contains("status"));

  // Stale resourceVersion: 409 Conflict with the API server's words.
  auto stale = store.update(*clusters, "ns1", "c1", next);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().is(sim::ErrorKind::Conflict));
  EXPECT_EQ(
      stale.error().message(),
      "Operation cannot be fulfilled on clusters.cluster.x-k8s.io \"c1\": the object has been "
      "modified; please apply your changes to the latest version and try again");

  // Custom resources need a resourceVersion on update.
  Json noRv = (*u)->json;
  noRv["metadata"].erase("resourceVersion");
  EXPECT_TRUE(store.update(*clusters, "ns1", "c1", noRv).error().is(sim::ErrorKind::Invalid));

  // The status subresource writes only status and leaves generation alone.
  Json st = (*u)->json;
  // The spec is changed here on purpose: the write goes to the status subresource, so paused must
  // still be true afterwards.
  st["spec"]["paused"] = false;
  st["status"] = {{"phase", "Provisioned"}};
  auto s = store.update(*clusters, "ns1", "c1", st, sim::Subresource::Status);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->json["status"]["phase"], "Provisioned");
  EXPECT_EQ((*s)->json["spec"]["paused"], true);
  EXPECT_EQ((*s)->json["metadata"]["generation"], 2);

  // A write that changes nothing keeps the resourceVersion.
  auto same =
      store.patch(*clusters, "ns1", "c1", sim::PatchType::Merge, R"({"spec":{"paused":true}})");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ((*same)->resourceVersion, (*s)->resourceVersion);
}

TEST_F(StoreFixture, FinalizersDelayDeletionAndOwnersTakeTheirDependents) {
  auto c = *store.create(*clusters, "ns1", cluster("c1"));
  // The dependents refer to their owner by uid, which exists only once the cluster has been
  // created.
  std::string uid = c->json["metadata"]["uid"];
  Json m = Json::parse(
      R"({"apiVersion":"cluster.x-k8s.io/v1beta2","kind":"Machine","metadata":{"name":"m1","finalizers":["machine.cluster.x-k8s.io"]}})");
  m["metadata"]["ownerReferences"] = Json::array({{{"apiVersion", "cluster.x-k8s.io/v1beta2"},
                                                   {"kind", "Cluster"},
                                                   {"name", "c1"},
                                                   {"uid", uid}}});
  ASSERT_TRUE(store.create(*machines, "ns1", m).has_value());
  // m2 is the same machine without a finalizer, so the two differ only in what should delay their
  // deletion.
  Json m2 = m;
  m2["metadata"]["name"] = "m2";
  m2["metadata"].erase("finalizers");
  ASSERT_TRUE(store.create(*machines, "ns1", m2).has_value());

  auto gone = store.remove(*clusters, "ns1", "c1");
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(store.get(*clusters, "ns1", "c1").has_value());
  // m2 goes with its owner; m1 waits for its finalizer.
  EXPECT_FALSE(store.get(*machines, "ns1", "m2").has_value());
  // With a finalizer left, deletion only marks the object: it can still be read and now has a
  // deletionTimestamp.
  auto m1 = store.get(*machines, "ns1", "m1");
  ASSERT_TRUE(m1.has_value());
  EXPECT_TRUE((*m1)->json["metadata"].contains("deletionTimestamp"));
  // Removing the last finalizer from an object already marked for deletion completes the deletion,
  // so no second remove() is needed.
  auto done = store.mutate(*machines, "ns1", "m1", [](Json& o) {
    o["metadata"].erase("finalizers");
    return sim::ok();
  });
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(store.get(*machines, "ns1", "m1").has_value());

  // Deleting a namespace deletes its content.
  ASSERT_TRUE(store
                  .create(*secrets, "ns1",
                          Json::parse(R"({"metadata":{"name":"s"},"stringData":{"k":"v"}})"))
                  .has_value());
  // stringData is folded into data in base64, as Kubernetes does for secrets: "v" becomes "dg==".
  EXPECT_EQ((*store.get(*secrets, "ns1", "s"))->json["data"]["k"], "dg==");
  // A Namespace is not itself in a namespace, so the namespace argument is empty and ns1 is the
  // name.
  ASSERT_TRUE(store.remove(*namespaces, "", "ns1").has_value());
  EXPECT_FALSE(store.get(*secrets, "ns1", "s").has_value());
}

TEST_F(StoreFixture, AdmissionHooksDenyAndEventsReachObserversAndWatchers) {
  // The hook sees each request before it is stored. Returning an error refuses the write, and an
  // empty result lets it through. The check on the operation limits the rule to creation.
  store.setAdmission("10-names", [](sim::AdmissionRequest& r) -> sim::Result<void> {
    if (r.operation == sim::Operation::Create && r.name == "reserved")
      return brevik::fail(sim::admissionDenied("names.example", "name is reserved"));
    return {};
  });
  auto denied = store.create(*clusters, "ns1", cluster("reserved"));
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(denied.error().is(sim::ErrorKind::Denied));
  EXPECT_EQ(denied.error().message(),
            "admission webhook \"names.example\" denied the request: name is reserved");

  std::vector<std::string> seen;
  std::mutex mu;
  // Observers hear of every type, so the callback filters by kind. The mutex guards seen, which
  // the callback fills and the test body reads.
  store.subscribe([&](const sim::Event& e) {
    if (e.rtype->kind != "Cluster") return;
    std::lock_guard lock(mu);
    seen.push_back(std::string(sim::eventTypeName(e.type)) + " " + e.object->name());
  });
  // Taken before the three writes, so that eventsSince() returns exactly those and nothing from
  // the setup or the refused create.
  uint64_t start = store.resourceVersion();
  ASSERT_TRUE(store.create(*clusters, "ns1", cluster("c1")).has_value());
  ASSERT_TRUE(store.setStatus(*clusters, "ns1", "c1", {{"phase", "Provisioned"}}).has_value());
  ASSERT_TRUE(store.remove(*clusters, "ns1", "c1").has_value());
  // Writes may return before observers have been called, so seen is complete only after this wait.
  store.waitDelivered();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"ADDED c1", "MODIFIED c1", "DELETED c1"}));
  }
  // A wait of zero returns what is already recorded. The deletion has to be the last of the three
  // events.
  auto events = store.eventsSince(*clusters, start, std::chrono::milliseconds(0));
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ(events->back().type, sim::EventType::Deleted);
  // A watcher waiting with nothing new times out empty.
  auto none = store.eventsSince(*clusters, store.resourceVersion(), std::chrono::milliseconds(20));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(StoreFixture, ListsFilterBySelectorsInNameOrder) {
  // b is stored before a, so a list in name order cannot just be the order of insertion. put()
  // accepts ns2 although no such Namespace was created, unlike create().
  for (auto [ns, name, labels] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"ns1", "b", R"({"env":"prod","tier":"web"})"},
           {"ns1", "a", R"({"env":"dev"})"},
           {"ns2", "c", R"({"env":"prod"})"}}) {
    Json o = cluster(name);
    o["metadata"]["namespace"] = ns;
    o["metadata"]["labels"] = Json::parse(labels);
    ASSERT_TRUE(store.put(o).has_value());
  }
  struct Case {
    std::string ns, labels, fields;
    std::vector<std::string> want;
  };
  // A negative condition also matches objects without the key: "tier notin (web)" takes a and c,
  // which have no tier at all. Commas join conditions that must all hold, but a comma inside
  // parentheses separates values, so the "env in" row has two conditions and not three.
  for (const auto& c : std::vector<Case>{
           {"", "", "", {"a", "b", "c"}},
           {"ns1", "", "", {"a", "b"}},
           {"", "env=prod", "", {"b", "c"}},
           {"", "env!=prod", "", {"a"}},
           {"", "tier", "", {"b"}},
           {"", "!tier", "", {"a", "c"}},
           {"", "env in (dev, prod),tier notin (web)", "", {"a", "c"}},
           {"", "", "metadata.name=c", {"c"}},
           {"", "", "metadata.namespace!=ns1", {"c"}},
       }) {
    auto ls = sim::LabelSelector::parse(c.labels);
    auto fs = sim::FieldSelector::parse(c.fields);
    // Both results are dereferenced below, so a selector that does not parse must end the test
    // here.
    ASSERT_TRUE(ls && fs) << c.labels << c.fields;
    std::vector<std::string> got;
    for (auto& o : store.list(*clusters, c.ns, *ls, *fs).items) got.push_back(o->name());
    EXPECT_EQ(got, c.want) << c.ns << " / " << c.labels << " / " << c.fields;
  }
  // Refused are a set without parentheses, a second equals sign, a missing key and a value with a
  // stray parenthesis.
  for (const char* bad : {"env in prod", "a=b=c", "=x", "env==(x"})
    EXPECT_FALSE(sim::LabelSelector::parse(bad).has_value()) << bad;
}

// Pages read after the last item given cover the list exactly once, across namespaces and with
// selectors; the count of what remains is exact while the list does not change.
TEST_F(StoreFixture, PagesCoverTheListOnceAndCountWhatRemains) {
  // Twelve objects, c0 to c3 in each of three namespaces. The names repeat, so a position in the
  // list is only unique as a pair of namespace and name.
  for (const char* ns : {"ns1", "ns2", "ns3"}) {
    for (int i = 0; i < 4; ++i) {
      Json o = cluster(fmt::format("c{}", i));
      o["metadata"]["namespace"] = ns;
      o["metadata"]["labels"]["even"] = i % 2 == 0 ? "yes" : "no";
      ASSERT_TRUE(store.put(o).has_value());
    }
  }
  struct Case {
    std::string ns, labels;
    size_t limit;
  };
  // The limits cover the edges. With 12 objects and a limit of 5 the pages hold 5, 5 and 2, and
  // the remaining counts are 7, 2 and 0. A limit of 12 fits the list in one page, and the six
  // objects with even=yes end on a full page of 2.
  for (const auto& c : std::vector<Case>{{"", "", 5}, {"", "", 1}, {"ns2", "", 3},
                                         {"", "even=yes", 2}, {"ns3", "even=no", 1}, {"", "", 12}}) {
    auto ls = sim::LabelSelector::parse(c.labels);
    ASSERT_TRUE(ls.has_value());
    std::vector<std::string> whole, paged;
    // The unpaged list is the reference for both the order and the total.
    for (auto& o : store.list(*clusters, c.ns, *ls).items) whole.push_back(o->ns() + "/" + o->name());
    sim::ListPage page{.limit = c.limit};
    // The cap ends the loop should remaining never reach zero. The longest case, 12 objects with a
    // limit of 1, needs 12 rounds.
    for (int guard = 0; guard < 100; ++guard) {
      auto r = store.list(*clusters, c.ns, *ls, {}, page);
      ASSERT_LE(r.items.size(), c.limit);
      for (auto& o : r.items) paged.push_back(o->ns() + "/" + o->name());
      EXPECT_EQ(r.remaining, static_cast<int64_t>(whole.size() - paged.size()))
          << c.ns << " " << c.labels << " " << c.limit;
      // Leaves before back() is called on the page, which needs at least one item.
      if (r.remaining == 0) break;
      // after and before must move together: after says where the next page starts, and before
      // says how many items were already given, so that the remaining count can leave them out.
      page.after.emplace(r.items.back()->ns(), r.items.back()->name());
      page.before += static_cast<int64_t>(r.items.size());
    }
    EXPECT_EQ(paged, whole) << c.ns << " " << c.labels << " " << c.limit;
  }
}

TEST(PatchTest, AppliesEachPatchKind) {
  // The patch functions return a new value and leave target alone, so every row starts from this
  // same document.
  Json target = Json::parse(R"({"metadata":{"labels":{"a":"1"},"finalizers":["f1"],
    "ownerReferences":[{"uid":"u1","name":"x"}]},"data":{"k":"v","old":"o"}})");
  struct Case {
    std::string label;
    sim::PatchType type;
    std::string patch;
    std::string want;
  };
  // In a merge patch null deletes a key, so data.old goes while k stays. The JSON patch lists its
  // operations by path. The strategic patch merges lists: f2 joins f1 in finalizers, and
  // ownerReferences are matched by uid, so u1 is renamed to y and u2 is appended. Its
  // $setElementOrder entry must not show up in the result.
  for (
      const auto& c : std::vector<Case>{
          {"merge", sim::PatchType::Merge, R"({"data":{"old":null,"n":"w"}})",
           R"({"metadata":{"labels":{"a":"1"},"finalizers":["f1"],"ownerReferences":[{"uid":"u1","name":"x"}]},"data":{"k":"v","n":"w"}})"},
          {"json", sim::PatchType::JsonPatch,
           R"([{"op":"replace","path":"/data/k","value":"z"},{"op":"remove","path":"/metadata/labels"}])",
           R"({"metadata":{"finalizers":["f1"],"ownerReferences":[{"uid":"u1","name":"x"}]},"data":{"k":"z","old":"o"}})"},
          {"strategic", sim::PatchType::StrategicMerge,
           R"({"$setElementOrder/finalizers":["f1","f2"],"metadata":{"finalizers":["f2"],"ownerReferences":[{"uid":"u1","name":"y"},{"uid":"u2"}]},"data":{"old":null}})",
           R"({"metadata":{"labels":{"a":"1"},"finalizers":["f1","f2"],"ownerReferences":[{"uid":"u1","name":"y"},{"uid":"u2"}]},"data":{"k":"v"}})"},
      }) {
    auto r = c.type == sim::PatchType::Merge       ? sim::applyMergePatch(target, c.patch)
             : c.type == sim::PatchType::JsonPatch ? sim::applyJsonPatch(target, c.patch)
                                                   : sim::applyStrategicMergePatch(target, c.patch);
    ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error().message();
    EXPECT_EQ(*r, Json::parse(c.want)) << c.label;
  }
  // A patch that is malformed is a BadRequest, like the JSON patch below that is an object and not
  // a list of operations. A well-formed patch that does not fit the target, such as removing a
  // missing path, is Invalid.
  EXPECT_TRUE(sim::applyMergePatch(target, "{nope").error().is(sim::ErrorKind::BadRequest));
  EXPECT_TRUE(sim::applyJsonPatch(target, R"([{"op":"remove","path":"/missing"}])")
                  .error()
                  .is(sim::ErrorKind::Invalid));
  EXPECT_TRUE(
      sim::applyJsonPatch(target, R"({"op":"add"})").error().is(sim::ErrorKind::BadRequest));
}

TEST(FaultTest, ParsesSpecsAndFiresByCount) {
  struct Case {
    std::string spec;
    bool ok;
  };
  // A rule needs an action, so "verb=GET" alone is refused. The other refusals are a status below
  // 100, a path after =~ that is no valid regular expression, a negative count, a rate above 1 and
  // an unknown key. Commas normally separate fields, but the text after deny= may contain them.
  for (const auto& c : std::vector<Case>{
           {"verb=GET,path=/apis/cluster.x-k8s.io/*,status=503,count=2", true},
           {"path=~^/api/v1/.*$,drop", true},
           {"action=drop,rate=0.5", true},
           {"delay=2s", true},
           {"truncate=100,count=1", true},
           {"verb=POST,webhook=w,deny=a, b, c", true},
           {"status=99", false},
           {"path=~(,status=500", false},
           {"count=-1,status=500", false},
           {"rate=2,drop", false},
           {"verb=GET", false},
           {"colour=red,drop", false},
       }) {
    auto r = sim::parseFault(c.spec);
    EXPECT_EQ(r.has_value(), c.ok) << c.spec << (r ? "" : ": " + r.error().message());
  }
  sim::FaultSet set;
  set.add(*sim::parseFault("verb=GET,path=/apis/*,status=503,count=2,retry-after=4"));
  set.add(*sim::parseFault("verb=POST,webhook=w.example,deny=no, thanks"));
  // The path does not match, so no fault applies and none of the two firings is used up.
  EXPECT_EQ(set.decide("GET", "/api/v1").action, sim::FaultAction::None);
  // This is the first of the two firings, and the next GET under /apis/ takes the second.
  auto d = set.decide("GET", "/apis/x/v1/things");
  EXPECT_EQ(d.action, sim::FaultAction::Status);
  EXPECT_EQ(d.status, 503);
  EXPECT_EQ(d.retryAfter, 4);
  EXPECT_EQ(set.decide("GET", "/apis/y").action, sim::FaultAction::Status);
  EXPECT_EQ(set.decide("GET", "/apis/y").action, sim::FaultAction::None);  // count used up
  // The second rule names no path, so it applies to any POST. The full denial text, comma
  // included, must come through.
  d = set.decide("POST", "/anything");
  EXPECT_EQ(d.action, sim::FaultAction::Deny);
  EXPECT_EQ(d.message, "admission webhook \"w.example\" denied the request: no, thanks");
}

TEST(SchedulerTest, ManualClockRunsTasksInDueOrder) {
  using namespace std::chrono_literals;
  // In manual mode the clock moves only through advance(), so the order of the tasks does not
  // depend on real time.
  sim::Scheduler s(60.0, sim::Scheduler::Mode::Manual);
  std::vector<std::string> ran;
  s.schedule(2min, [&] { ran.push_back("b@2m"); });
  s.schedule(1min, [&] {
    ran.push_back("a@1m");
    // Scheduled while a task runs, the delay counts from that task's own time: 60s plus 30s is
    // 90s, still within the single advance to 100s.
    s.schedule(30s, [&] { ran.push_back("c@1m30s"); });
  });
  auto cancelled = s.schedule(90s, [&] { ran.push_back("never"); });
  s.cancel(cancelled);
  auto tick = s.every(50s, [&] { ran.push_back("tick"); });
  // Up to 100s the due times are 50 (tick), 60 (a), 90 (c) and 100 (tick). A task due exactly at
  // the end still runs, and b at 120s has to wait.
  s.advance(100s);
  EXPECT_EQ(ran, (std::vector<std::string>{"tick", "a@1m", "c@1m30s", "tick"}));
  // Without this the hour below would add 72 more ticks, b would not be the last entry, and the
  // repeating task would still be pending at the end.
  s.cancel(tick);
  s.advance(1h);
  EXPECT_EQ(ran.back(), "b@2m");
  // The clock ends at the time asked for, 3700s in all, and not at the time of the last task.
  EXPECT_EQ(s.now(), 100s + 1h);
  EXPECT_EQ(s.pending(), 0u);
}

TEST(SchedulerTest, RealTimeIsScaled) {
  using namespace std::chrono_literals;
  sim::Scheduler s(3600.0);  // an hour per second
  // Atomic because the task sets it while this thread is polling it.
  std::atomic<bool> done{false};
  s.schedule(1min, [&] { done = true; });  // ~17ms of real time
  // Polls for up to about one second of real time, roughly an hour on the scaled clock, and stops
  // as soon as the task has run. The wide margin keeps a slow machine from failing the test.
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(done);
}

}  // namespace
