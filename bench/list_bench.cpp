// The in-process share of `cluster list` for 2,000 clusters (20,000 machines): decoding the four
// list bodies (whole, and streamed through the list reader into the rows builder as `list` reads
// them), grouping the objects by cluster with the status rules, and rendering the rows.
// The HTTP share is measured end to end by list_bench.sh.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sstream>

#include "kube/listread.hpp"
#include "lifecycle/status.hpp"
#include "output/writer.hpp"
#include "util/yamljson.hpp"

namespace {

using namespace brevik;

// A row is expected for each of these clusters: BM_StreamRows reports an error when the builder
// returns another number.
constexpr int kClusters = 2000;
// Three control-plane machines and seven workers. The replica counts 3 and 7 are written out in
// the templates of bodies(), so a change here leaves them behind unless they are edited too.
constexpr int kMachines = 10;

struct Bodies {
  std::string clusters, kcps, mds, machines;
};

// Joins the items as they stand, without quoting or escaping, so each must already be a complete
// JSON text. No items give an empty array.
std::string list(const std::vector<std::string>& items) {
  std::string out = R"({"apiVersion":"v1","kind":"List","metadata":{},"items":[)";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out + "]}";
}

// The static local is built on the first call and then shared by all benchmarks for the life of
// the process. Each benchmark calls this before its timed loop, so making the texts is not
// measured.
const Bodies& bodies() {
  static const Bodies b = [] {
    std::vector<std::string> clusters, kcps, mds, machines;
    for (int i = 0; i < kClusters; ++i) {
      // Cluster 23 becomes wc-00023 in ns-03. The remainder spreads the 2,000 clusters over 20
      // namespaces, 100 in each, while the cluster names stay unique across all of them.
      std::string ns = fmt::format("ns-{:02}", i % 20), c = fmt::format("wc-{:05}", i);
      // In these templates a doubled brace is fmt's escape for a literal one; single braces are
      // the arguments.
      clusters.push_back(fmt::format(
          R"({{"apiVersion":"cluster.x-k8s.io/v1beta2","kind":"Cluster","metadata":{{"name":"{}","namespace":"{}","labels":{{"run.kestrel.orvane.com/varo":"v1.33.1---build.1","team":"t{}"}}}},"spec":{{"topology":{{"classRef":{{"name":"builtin-generic-v3.3.0"}},"version":"v1.33.1+build.1","controlPlane":{{"replicas":3}},"workers":{{"machineDeployments":[{{"class":"node-pool","name":"np-1","replicas":7}}]}}}}}},"status":{{"phase":"Provisioned","initialization":{{"infrastructureProvisioned":true,"controlPlaneInitialized":true}}}}}})",
          c, ns, i % 7));
      kcps.push_back(fmt::format(
          R"({{"apiVersion":"controlplane.cluster.x-k8s.io/v1beta2","kind":"KubeadmControlPlane","metadata":{{"name":"{0}-cp","namespace":"{1}","labels":{{"cluster.x-k8s.io/cluster-name":"{0}"}}}},"spec":{{"replicas":3,"version":"v1.33.1+build.1"}},"status":{{"replicas":3,"readyReplicas":3,"upToDateReplicas":3}}}})",
          c, ns));
      mds.push_back(fmt::format(
          R"({{"apiVersion":"cluster.x-k8s.io/v1beta2","kind":"MachineDeployment","metadata":{{"name":"{0}-np-1","namespace":"{1}","labels":{{"cluster.x-k8s.io/cluster-name":"{0}"}}}},"spec":{{"clusterName":"{0}","replicas":7}},"status":{{"replicas":7,"readyReplicas":7,"upToDateReplicas":7}}}})",
          c, ns));
      for (int k = 0; k < kMachines; ++k) {
        // The fourth argument lands inside the labels object and brings its own leading comma, so
        // the JSON stays valid when it is empty. Machines m00 to m02 get the control-plane label,
        // m03 to m09 do not.
        machines.push_back(fmt::format(
            R"({{"apiVersion":"cluster.x-k8s.io/v1beta2","kind":"Machine","metadata":{{"name":"{0}-m{2:02}","namespace":"{1}","labels":{{"cluster.x-k8s.io/cluster-name":"{0}"{3}}}}},"spec":{{"clusterName":"{0}","version":"v1.33.1+build.1","providerID":"aldera://{0}-m{2:02}"}},"status":{{"phase":"Running","nodeRef":{{"name":"{0}-m{2:02}"}}}}}})",
            c, ns, k, k < 3 ? R"(,"cluster.x-k8s.io/control-plane":"")" : ""));
      }
    }
    return Bodies{list(clusters), list(kcps), list(mds), list(machines)};
  }();
  return b;
}

// A body that does not parse gives an empty vector, not an error. The conversion to a vector is
// part of the time BM_DecodeLists measures.
std::vector<Json> items(const std::string& body) {
  auto j = json::parse(body);
  if (!j) return {};
  return (*j)["items"].get<std::vector<Json>>();
}

void BM_DecodeLists(benchmark::State& state) {
  const auto& b = bodies();
  for (auto _ : state) {
    auto m = items(b.machines);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.machines.size()));
}
BENCHMARK(BM_DecodeLists)->Unit(benchmark::kMillisecond);

// A body handed over in pieces of 16 KiB, as the transfer hands them over.
class Pieces final : public kube::BodySource {
 public:
  explicit Pieces(std::string_view body) : rest_(body) {}
  Result<std::string_view> next() override {
    // substr stops at the end of the text: a 40 KiB body comes as 16, 16 and 8 KiB, and each later
    // call returns an empty piece. The pieces are views into the body, which must outlive this
    // object.
    std::string_view piece = rest_.substr(0, 16 * 1024);
    rest_.remove_prefix(piece.size());
    return piece;
  }

 private:
  std::string_view rest_;
};

// The machines through the list reader, keeping what the rows read of each (the path `list`
// takes), against BM_DecodeLists' whole-document parse.
void BM_StreamMachines(benchmark::State& state) {
  const auto& b = bodies();
  using Rows = lifecycle::ClusterRowsBuilder;
  for (auto _ : state) {
    // Reading uses the source up, so each iteration needs a new one.
    Pieces source(b.machines);
    size_t n = 0;
    auto meta = kube::decodeListFields(source, Rows::paths(Rows::kMachines),
                                       [&](const kube::ItemFields& o) {
                                         benchmark::DoNotOptimize(o);
                                         ++n;
                                         return Result<void>();
                                       });
    // The count must be 2000 * 10 = 20000; without it, a reader that stopped early would pass for
    // a fast one.
    if (!meta || n != size_t(kClusters * kMachines)) state.SkipWithError("decoding failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.machines.size()));
}
BENCHMARK(BM_StreamMachines)->Unit(benchmark::kMillisecond);

// The four lists read into the rows builder and the rows made, as `list` does (one thread).
void BM_StreamRows(benchmark::State& state) {
  const auto& b = bodies();
  using Rows = lifecycle::ClusterRowsBuilder;
  // The index into this array is cast to Rows::Kind below, so the order here must follow the
  // values of that enum.
  const std::string* lists[Rows::kKinds] = {&b.clusters, &b.kcps, &b.mds, &b.machines};
  for (auto _ : state) {
    // A new builder for each iteration keeps rows of the last one out of the count, and puts its
    // construction and destruction into the measured time.
    Rows rows;
    for (int k = 0; k < Rows::kKinds; ++k) {
      const auto kind = static_cast<Rows::Kind>(k);
      Pieces source(*lists[k]);
      auto meta = kube::decodeListFields(source, Rows::paths(kind),
                                         [&](const kube::ItemFields& o) {
                                           rows.add(kind, o);
                                           return Result<void>();
                                         });
      if (!meta) state.SkipWithError("decoding failed");
      // Called once for each kind, after its whole list has been added and before the next list is
      // begun.
      rows.finished(kind);
    }
    auto out = rows.rows(std::chrono::system_clock::now());
    if (out.size() != size_t(kClusters)) state.SkipWithError("wrong number of rows");
    benchmark::DoNotOptimize(out);
  }
  // The throughput covers all four bodies, since one iteration reads each of them once.
  int64_t bytes = 0;
  for (const auto* l : lists) bytes += int64_t(l->size());
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}
BENCHMARK(BM_StreamRows)->Unit(benchmark::kMillisecond);

void BM_StatusRows(benchmark::State& state) {
  const auto& b = bodies();
  // Decoded once, ahead of the loop, so that only grouping, status rules and sorting are timed.
  auto clusters = items(b.clusters), kcps = items(b.kcps), mds = items(b.mds),
       machines = items(b.machines);
  for (auto _ : state) {
    auto rows = lifecycle::buildClusterInfos(clusters, kcps, mds, machines,
                                             std::chrono::system_clock::now());
    lifecycle::sortClusterInfos(rows);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_StatusRows)->Unit(benchmark::kMillisecond);

void BM_RenderRows(benchmark::State& state) {
  const auto& b = bodies();
  // The rows are made once and reused, so the loop times only the writer. They are not sorted
  // here.
  auto rows = lifecycle::buildClusterInfos(items(b.clusters), items(b.kcps), items(b.mds),
                                           items(b.machines), std::chrono::system_clock::now());
  for (auto _ : state) {
    // A fresh stream and writer each time; otherwise the output would pile up from one iteration
    // to the next.
    std::ostringstream out;
    auto w = output::NewOutputWriter(out, std::string(state.range(0) ? "json" : "table"),
                                     {"NAME", "NAMESPACE", "STATUS", "CONTROLPLANE", "WORKERS",
                                      "KUBERNETES", "KUBERNETESRELEASE"});
    for (const auto& r : rows) {
      // The cells are matched to the header names above by position, so both lists must keep the
      // same order and length.
      w->AddRow({r.Name, r.Namespace, r.Status, r.ControlPlaneCount, r.WorkerCount, r.K8sVersion,
                 r.KR});
    }
    w->Render();
    benchmark::DoNotOptimize(out);
  }
}
// The argument picks the format: 0 renders a table, 1 renders JSON, each reported as its own
// benchmark.
BENCHMARK(BM_RenderRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
