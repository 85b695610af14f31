/*
 * Checks how a cluster's status, its stalled operations and its table row are derived from
 * Cluster, control plane, MachineDeployment and Machine objects. Small builder functions make
 * minimal JSON objects, which the tests combine or alter and pass to the functions under test. The
 * time is passed in as the constant kNow, so results that depend on elapsed time do not vary
 * between runs. The last test takes the rows and diagnostics of buildClusterInfos as the expected
 * result and requires ClusterRowsBuilder to reproduce them from streamed list answers.
 */
#include "lifecycle/status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

namespace brevik::lifecycle {
namespace {

using namespace std::chrono_literals;
namespace sc = std::chrono;

// 11:00 UTC on 1 May 2024. The observed timestamps in the cases below are chosen relative to this
// moment, so moving it changes which operations count as stalled.
const sc::system_clock::time_point kNow = sc::sys_days(sc::year(2024) / 5 / 1) + 11h;

// The phase is Provisioned whatever the two flags say, so a case that needs another phase sets it
// afterwards. The release label spells the plus sign of a version as three dashes.
Json cluster(const std::string& name, const std::string& ns, bool provisioned = true,
             bool cpInitialized = true) {
  return {{"kind", "Cluster"},
          {"metadata",
           {{"name", name},
            {"namespace", ns},
            {"labels", {{"run.kestrel.orvane.com/varo", "v1.33.1---build.1"}}}}},
          {"status",
           {{"phase", "Provisioned"},
            {"initialization",
             {{"infrastructureProvisioned", provisioned},
              {"controlPlaneInitialized", cpInitialized}}}}}};
}

// Works on its own copy, so the caller's object is unchanged. Both values matter: an object
// belongs to a cluster only if the label matches the cluster's name and the namespaces are equal.
Json labelled(Json o, const std::string& clusterName, const std::string& ns) {
  o["metadata"]["labels"]["cluster.x-k8s.io/cluster-name"] = clusterName;
  o["metadata"]["namespace"] = ns;
  return o;
}

// A control plane with desired/current/ready/up-to-date counts; a negative count leaves it unset.
Json kcp(int desired, int current, int ready, int upToDate,
         const std::string& version = "v1.33.1") {
  // The name is the same for each control plane built here and appears in the expected
  // diagnostics.
  Json o = {{"kind", "KubeadmControlPlane"},
            {"metadata", {{"name", "c-cp"}}},
            {"spec", {{"version", version}}},
            {"status", Json::object()}};
  // An unset count is not the same as zero: without a ready count controlPlaneCount gives an empty
  // string, and without an up-to-date count the status is updating.
  if (desired >= 0) o["spec"]["replicas"] = desired;
  if (current >= 0) o["status"]["replicas"] = current;
  if (ready >= 0) o["status"]["readyReplicas"] = ready;
  if (upToDate >= 0) o["status"]["upToDateReplicas"] = upToDate;
  return o;
}

// Unlike kcp, this writes each count as given, so a negative number would end up in the object.
Json md(const std::string& name, int desired, int current, int ready, int upToDate) {
  return {{"kind", "MachineDeployment"},
          {"metadata", {{"name", name}}},
          {"spec", {{"replicas", desired}}},
          {"status",
           {{"replicas", current}, {"readyReplicas", ready}, {"upToDateReplicas", upToDate}}}};
}

// The version is compared with the control plane's version; a difference is what marks an upgrade
// as still in progress on a machine.
Json machine(const std::string& name, const std::string& version) {
  return {{"kind", "Machine"}, {"metadata", {{"name", name}}}, {"spec", {{"version", version}}}};
}

// Sets both annotations that stall detection needs: the first gives the operation and its timeout
// in seconds, the second the moment from which the timeout runs. The copy leaves the caller's base
// object without them.
Json withOperation(Json c, const std::string& info, const std::string& observed) {
  c["metadata"]["annotations"]["BREVIKOperationInfo"] = info;
  c["metadata"]["annotations"]["BREVIKOperationLastObservedTimestamp"] = observed;
  return c;
}

// In a raw string the backslashes before the quotes are part of the value, unlike in kCreateInfo.
// The stalled upgrade case therefore also shows that this escaped form is read. The start
// timestamp is no date, so a stall can be found only through the observed timestamp.
const std::string kUpgradeInfo =
    R"({\"Operation\":\"Upgrade\",\"OperationStartTimestamp\":\"x\",\"OperationTimeout\":1800})";
const std::string kCreateInfo = R"({"Operation":"Create","OperationTimeout":600})";

// An earlier rule has to win even where a later one would also apply, so the deleting case has
// complete counts and the uninitialised ones have a ready control plane. For the stalled upgrade,
// 10:00:00.25 plus 1800 seconds is 10:30:00.25, before kNow; observed at 10:45 it would run until
// 11:15 and is still updating. The stalled create runs out at 10:59:59, one second before kNow.
TEST(ClusterStatus, RulesInOrder) {
  // A healthy base: with a complete control plane and no workers it yields running, so each case
  // differs from that by what it adds or changes.
  Json running = cluster("c", "ns");
  Json deleting = running;
  deleting["status"]["phase"] = "Deleting";
  struct Case {
    const char* label;
    ClusterObjects objects;
    const char* status;
  } cases[] = {
      {"deleting wins over counts", {deleting, kcp(3, 3, 3, 3), {}, {}}, "deleting"},
      {"infrastructure not provisioned",
       {cluster("c", "ns", false), kcp(1, 1, 1, 1), {}, {}},
       "creating"},
      {"control plane not initialised",
       {cluster("c", "ns", true, false), kcp(1, 1, 1, 1), {}, {}},
       "creating"},
      {"no control plane", {running, Json(), {}, {}}, "creating"},
      {"no ready control-plane machine", {running, kcp(1, 1, 0, 1), {}, {}}, "creating"},
      {"workers exist, none ready",
       {running, kcp(1, 1, 1, 1), {md("a", 2, 2, 0, 0)}, {}},
       "creating"},
      {"single node, fully ready", {running, kcp(1, 1, 1, 1), {}, {}}, "running"},
      {"pools all at zero",
       {running, kcp(1, 1, 1, 1), {md("a", 0, 0, 0, 0), md("b", 0, 0, 0, 0)}, {}},
       "running"},
      {"complete with workers",
       {running,
        kcp(3, 3, 3, 3),
        {md("a", 2, 2, 2, 2), md("b", 1, 1, 1, 1)},
        {machine("m", "v1.33.1")}},
       "running"},
      {"control plane not up to date", {running, kcp(3, 3, 3, 2), {}, {}}, "updating"},
      {"control plane up-to-date unset", {running, kcp(3, 3, 3, -1), {}, {}}, "updating"},
      {"workers scaling", {running, kcp(1, 1, 1, 1), {md("a", 3, 2, 2, 2)}, {}}, "updating"},
      {"machine on older version",
       {running, kcp(1, 1, 1, 1), {md("a", 1, 1, 1, 1)}, {machine("w", "v1.32.5")}},
       "updating"},
      {"stalled upgrade",
       {withOperation(running, kUpgradeInfo, "2024-05-01 10:00:00.25 +0000 UTC"),
        kcp(1, 1, 1, 1),
        {md("a", 1, 1, 1, 1)},
        {machine("w", "v1.32.5")}},
       "updateStalled"},
      {"upgrade within its timeout",
       {withOperation(running, kUpgradeInfo, "2024-05-01 10:45:00 +0000 UTC"),
        kcp(1, 1, 1, 1),
        {md("a", 1, 1, 1, 1)},
        {machine("w", "v1.32.5")}},
       "updating"},
      {"stalled upgrade needs a version skew",
       {withOperation(running, kUpgradeInfo, "2024-05-01 10:00:00 +0000 UTC"),
        kcp(3, 3, 3, 2),
        {},
        {}},
       "updating"},
      {"stalled create",
       {withOperation(cluster("c", "ns", false), kCreateInfo, "2024-05-01 10:49:59 +0000 UTC"),
        Json(),
        {},
        {}},
       "createStalled"},
      {"create stall needs the Create operation",
       {withOperation(cluster("c", "ns", false), kUpgradeInfo, "2024-05-01 09:00:00 +0000 UTC"),
        Json(),
        {},
        {}},
       "creating"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clusterStatus(c.objects, kNow), c.status) << c.label;
  }
}

// Apart from the damaged part, each case would be stalled: the timestamps lie two hours before
// kNow and the timeouts are ten minutes or less. A false result therefore comes from rejecting the
// annotation and not from the time.
TEST(ClusterStatus, BrokenOperationAnnotationsNeverStall) {
  Json base = cluster("c", "ns", false);
  struct Case {
    const char* label;
    Json cluster;
  } cases[] = {
      {"info not JSON", withOperation(base, "{Operation: Create", "2024-05-01 09:00:00 +0000 UTC")},
      {"timestamp in another form", withOperation(base, kCreateInfo, "2024-05-01T09:00:00Z")},
      {"operation name differs in case",
       withOperation(base, R"({"Operation":"create","OperationTimeout":1})",
                     "2024-05-01 09:00:00 +0000 UTC")},
      {"timeout not a number",
       withOperation(base, R"({"Operation":"Create","OperationTimeout":"1"})",
                     "2024-05-01 09:00:00 +0000 UTC")},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(isOperationStalled(c.cluster, "Create", kNow)) << c.label;
  }
  // The operation is readable here, but without an observed timestamp there is no moment to count
  // from.
  Json onlyInfo = base;
  onlyInfo["metadata"]["annotations"]["BREVIKOperationInfo"] = kCreateInfo;
  EXPECT_FALSE(isOperationStalled(onlyInfo, "Create", kNow));
  // Exactly at the timeout is not yet stalled; a nanosecond later it is.
  Json edge = withOperation(base, kCreateInfo, "2024-05-01 10:50:00 +0000 UTC");
  // 10:50:00 plus 600 seconds is 11:00:00, which equals kNow, so the comparison has to be strict.
  EXPECT_FALSE(isOperationStalled(edge, "Create", kNow));
  EXPECT_TRUE(isOperationStalled(edge, "Create", kNow + 1ns));
}

TEST(OperationTimestamp, FormatsAndParsesBothWays) {
  auto t = sc::sys_days(sc::year(2024) / 5 / 1) + 10h + 20min + 30s + 500ms;
  // The fraction loses its trailing zeros, so 500 ms becomes .5, and a zero fraction disappears
  // together with its point.
  EXPECT_EQ(formatOperationTimestamp(t), "2024-05-01 10:20:30.5 +0000 UTC");
  EXPECT_EQ(formatOperationTimestamp(t - 500ms), "2024-05-01 10:20:30 +0000 UTC");
  EXPECT_EQ(formatOperationTimestamp(t + 123456789ns - 500ms),
            "2024-05-01 10:20:30.123456789 +0000 UTC");
  // Asserted first, because the next line dereferences the result.
  ASSERT_TRUE(parseOperationTimestamp("2024-05-01 10:20:30.5 +0000 UTC"));
  EXPECT_EQ(*parseOperationTimestamp("2024-05-01 10:20:30.5 +0000 UTC"), t);
  // A numeric offset is honoured; the abbreviation is only a label.
  EXPECT_EQ(*parseOperationTimestamp("2024-05-01 12:20:30.500 +0200 CEST"), t);
  // Rejected are, among others, an abbreviation without an offset, an offset without an
  // abbreviation, month 13, a point without digits and a T as separator. The last two are well
  // formed, but their years lie outside what a signed 64-bit count of nanoseconds from 1970 can
  // hold, roughly 1677 to 2262.
  for (const char* bad : {"", "2024-05-01 10:20:30 UTC", "2024-13-01 10:20:30 +0000 UTC",
                          "2024-05-01 10:20:30. +0000 UTC", "2024-05-01T10:20:30 +0000 UTC",
                          "2024-05-01 10:20:30 +0000", "9999-12-31 23:59:59 +0000 UTC",
                          "1000-01-01 00:00:00 -0100 X"}) {
    EXPECT_FALSE(parseOperationTimestamp(bad)) << bad;
  }
}

TEST(ClusterRows, FieldsFromTheObjects) {
  ClusterObjects o{cluster("c", "ns"),
                   kcp(3, 3, 2, 3, "v1.33.1+build.1"),
                   {md("a", 2, 2, 1, 2), md("b", 3, 3, 3, 3)},
                   {}};
  o.cluster["metadata"]["labels"]["team"] = "blue";
  ClusterInfo info = clusterInfoFor(o, kNow);
  // Ready over desired: two of the three control-plane machines are ready.
  EXPECT_EQ(info.ControlPlaneCount, "2/3");
  // Summed over both pools: 1 + 3 ready of 2 + 3 desired.
  EXPECT_EQ(info.WorkerCount, "4/5");
  // The Kubernetes version comes from the control plane's spec, while the release below comes from
  // the cluster's label.
  EXPECT_EQ(info.K8sVersion, "v1.33.1+build.1");
  EXPECT_EQ(info.KR, "v1.33.1---build.1");
  // The comparison is on the dumped text, so it fixes the key names and their order as well as the
  // values.
  Json j = info;
  EXPECT_EQ(
      j.dump(),
      R"({"name":"c","namespace":"ns","status":"updating","controlplane":"2/3","workers":"4/5",)"
      R"("kubernetes":"v1.33.1+build.1","kubernetesrelease":"v1.33.1---build.1",)"
      R"("labels":{"run.kestrel.orvane.com/varo":"v1.33.1---build.1","team":"blue"}})");

  // A cluster without labels must give null and not an empty object.
  ClusterObjects bare{Json{{"metadata", {{"name", "x"}}}}, Json(), {}, {}};
  EXPECT_TRUE(Json(clusterInfoFor(bare, kNow))["labels"].is_null());

  EXPECT_EQ(controlPlaneCount(kcp(3, 3, -1, 3)), "");  // no ready count
  EXPECT_EQ(controlPlaneCount(Json()), "");            // no control plane
  EXPECT_EQ(workerCount({}), "0/0");
  // The older label is read when the current one is absent.
  Json legacy = {{"metadata", {{"labels", {{"kestrelKubernetesRelease", "v1.32.0---b.1"}}}}}};
  EXPECT_EQ(kubernetesRelease(legacy), "v1.32.0---b.1");
  EXPECT_EQ(kubernetesRelease(Json::object()), "");
}

TEST(ClusterRows, MapTiesObjectsByLabelAndNamespaceAndSorts) {
  std::vector<Json> clusters = {cluster("b", "ns1"), cluster("a", "ns2"), cluster("a-b", "c"),
                                cluster("a", "b-c")};
  // The third names a cluster that is not in the list and leads to a diagnostic. The fourth has no
  // cluster label and is passed over without one.
  std::vector<Json> kcps = {labelled(kcp(1, 1, 1, 1), "b", "ns1"),
                            labelled(kcp(1, 1, 1, 1), "a", "b-c"),
                            labelled(kcp(1, 1, 1, 1), "gone", "ns1"), kcp(1, 1, 1, 1)};
  // The second deployment names "b" in ns2, where only "a" exists. It must not be counted for "b"
  // in ns1, whose workers stay at 2/2.
  std::vector<Json> mds = {labelled(md("w", 2, 2, 2, 2), "b", "ns1"),
                           labelled(md("x", 1, 1, 1, 1), "b", "ns2")};
  // The control plane of "a" in "b-c" runs v1.33.1, so this machine is what turns that row to
  // updating.
  std::vector<Json> machines = {labelled(machine("m1", "v1.32.0"), "a", "b-c")};
  std::vector<std::string> logs;
  auto rows =
      buildClusterInfos(clusters, kcps, mds, machines, kNow, [&](int v, const std::string& m) {
        EXPECT_EQ(v, 3);
        logs.push_back(m);
      });
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "unable to find cluster object 'gone' for KubeadmControlPlane object 'c-cp'",
                      "unable to find cluster object 'b' for MachineDeployment object 'x'"}));
  // Sorts by namespace first and then by name; the indexes used below rely on that order.
  sortClusterInfos(rows);
  ASSERT_EQ(rows.size(), 4u);
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& r : rows) order.emplace_back(r.Namespace, r.Name);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{
                       {"b-c", "a"}, {"c", "a-b"}, {"ns1", "b"}, {"ns2", "a"}}));
  EXPECT_EQ(rows[2].WorkerCount, "2/2");
  EXPECT_EQ(rows[2].Status, "running");
  // "a" in "b-c" and "a-b" in "c" are different clusters, whatever their joined names say.
  EXPECT_EQ(rows[0].Status, "updating");  // its machine runs another version
  EXPECT_EQ(rows[1].ControlPlaneCount, "");
  EXPECT_EQ(rows[1].Status, "creating");
}

// A body handed over in one piece.
class OneBody final : public kube::BodySource {
 public:
  explicit OneBody(std::string_view body) : body_(body) {}
  // Gives the whole view once and empty views from then on. The text is not copied, so the string
  // behind it must outlive this object.
  Result<std::string_view> next() override { return std::exchange(body_, std::string_view()); }

 private:
  std::string_view body_;
};

// The rows builder keeps only facts of each object while the four lists arrive at once; whatever
// the order the objects come in, and after a list read again from its start, its rows and
// diagnostics are those of the whole lists.
TEST(ClusterRows, BuilderMatchesTheWholeListsInAnyArrivalOrder) {
  // One hour before kNow, which exceeds both the 1800 seconds of the upgrade and the 600 seconds
  // of the create.
  const std::string old = "2024-05-01 10:00:00 +0000 UTC";
  std::vector<Json> clusters = {
      cluster("b", "ns1"),
      cluster("a", "ns2"),
      withOperation(cluster("up", "ns1"), kUpgradeInfo, old),
      withOperation(cluster("new", "ns1", false), kCreateInfo, old),
      cluster("a", "b-c")};
  clusters[1]["status"]["phase"] = "Deleting";
  clusters[0]["metadata"]["labels"]["team"] = "blue";
  std::vector<Json> kcps = {labelled(kcp(1, 1, 1, 1), "b", "ns1"),
                            labelled(kcp(3, 3, 3, 3, "v1.34.0"), "up", "ns1"),
                            labelled(kcp(1, 1, 1, 1), "a", "b-c"),
                            labelled(kcp(1, 1, 1, 1), "gone", "ns1"), kcp(1, 1, 1, 1)};
  std::vector<Json> mds = {labelled(md("w", 2, 2, 2, 2), "b", "ns1"),
                           labelled(md("v", 1, 1, 1, 1), "b", "ns1"),
                           labelled(md("x", 1, 1, 1, 1), "b", "ns2")};
  // "up" has one machine on v1.33.1 under a v1.34.0 control plane, the version skew that a stalled
  // upgrade needs. The last machine names a cluster that is not in the list.
  std::vector<Json> machines = {labelled(machine("m1", "v1.33.1"), "b", "ns1"),
                                labelled(machine("m2", "v1.33.1"), "up", "ns1"),
                                labelled(machine("m3", "v1.34.0"), "up", "ns1"),
                                labelled(machine("m4", "v1.33.1"), "a", "b-c"),
                                labelled(machine("m5", "v1.33.1"), "lost", "ns9")};
  std::vector<std::string> wantLogs;
  auto want = buildClusterInfos(clusters, kcps, mds, machines, kNow,
                                [&](int, const std::string& m) { wantLogs.push_back(m); });
  // One each for the control plane of "gone", deployment "x" and machine "m5". The control plane
  // without a cluster label adds none. The check also keeps the comparison below from passing on
  // two empty lists.
  ASSERT_EQ(wantLogs.size(), 3u);

  using Rows = ClusterRowsBuilder;
  // Indexed by Rows::Kind, so the order here has to follow the values of that enumeration.
  const std::vector<Json>* lists[Rows::kKinds] = {&clusters, &kcps, &mds, &machines};
  // The first `count` objects of the kind, as `list` reads them: a list answer through the
  // kind's paths.
  auto read = [&](Rows& b, Rows::Kind kind, size_t count) {
    const auto& all = *lists[kind];
    const std::string body =
        Json{{"items", std::vector<Json>(all.begin(), all.begin() + long(count))}}.dump();
    OneBody source(body);
    auto meta = kube::decodeListFields(source, Rows::paths(kind), [&](const kube::ItemFields& f) {
      b.add(kind, f);
      return Result<void>();
    });
    // A failed assertion leaves only this lambda; the test itself goes on with whatever was added
    // so far.
    ASSERT_TRUE(meta.has_value()) << meta.error().message();
  };
  // finished() follows the last object of a list, so a list that is read only in part goes through
  // read() alone.
  auto feed = [&](Rows& b, Rows::Kind kind) {
    read(b, kind, lists[kind]->size());
    b.finished(kind);
  };
  const std::vector<std::vector<Rows::Kind>> orders = {
      {Rows::kClusters, Rows::kControlPlanes, Rows::kMachineDeployments, Rows::kMachines},
      {Rows::kMachines, Rows::kMachineDeployments, Rows::kControlPlanes, Rows::kClusters},
      {Rows::kControlPlanes, Rows::kClusters, Rows::kMachines, Rows::kMachineDeployments}};
  // Runs one round more than there are orders; the extra one tests restart().
  for (size_t n = 0; n <= orders.size(); ++n) {
    Rows b;
    if (n == orders.size()) {
      // Every list read halfway, then again from its start.
      for (int k = 0; k < Rows::kKinds; ++k) {
        const auto kind = static_cast<Rows::Kind>(k);
        // Reads three of the five clusters and two of the three deployments, for example. If
        // restart() kept their facts, the second reading would count the workers of "b" twice and
        // give 6/6 instead of 3/3.
        read(b, kind, lists[k]->size() / 2 + 1);
        b.restart(kind);
      }
      for (int k = 0; k < Rows::kKinds; ++k) feed(b, static_cast<Rows::Kind>(k));
    } else {
      for (Rows::Kind kind : orders[n]) feed(b, kind);
    }
    std::vector<std::string> logs;
    auto rows = b.rows(kNow, [&](int v, const std::string& m) {
      EXPECT_EQ(v, 3);
      logs.push_back(m);
    });
    // Rows and diagnostics are compared in sequence, so neither may depend on which list arrived
    // first.
    EXPECT_EQ(rows, want) << "order " << n;
    EXPECT_EQ(logs, wantLogs) << "order " << n;
  }
  // The statuses the facts lead to.
  std::vector<std::string> statuses;
  for (const auto& r : want) statuses.push_back(r.Status);
  // In the order of the clusters list, since these rows are not sorted.
  EXPECT_EQ(statuses, (std::vector<std::string>{"running", "deleting", "updateStalled",
                                                "createStalled", "running"}));
  EXPECT_EQ(want[0].WorkerCount, "3/3");
  EXPECT_EQ(want[0].Labels.at("team"), "blue");
}

}  // namespace
}  // namespace brevik::lifecycle
