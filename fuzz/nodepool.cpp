// The node-pool file of `node-pool set -f` (operations/nodepool): decoded, then applied to a
// Cluster's topology the way the command edits it. The first document is the file; a second one,
// when present, is the Cluster as a Supervisor might return it (else a small ClusterClass-based
// one), so that both the operator's file and the server's object are outside input here.
#include "operations/nodepool.hpp"
#include "operations/topology.hpp"

#include "input.hpp"
#include "util/yamljson.hpp"

namespace ops = brevik::operations;
using brevik::Json;

namespace {

const Json& fixtureCluster() {
  static const Json cluster = *brevik::yaml::parse(R"(
metadata: {name: c1, namespace: demo}
spec:
  topology:
    classRef: {name: cc}
    controlPlane: {replicas: 1}
    workers:
      machineDeployments:
      - {class: node-pool, name: np-1, replicas: 1}
    variables:
    - {name: vmClass, value: small}
    - name: worker
      value: {vmSize: s, machine: {numCPUs: 2, diskGiB: 20}, network: {nameservers: [a]}}
    - {name: tovald, value: {server: old, datacenter: dc0}}
)");
  return cluster;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto docs = brevik::yaml::parseAll(fuzz::text(data, size));
  if (!docs || docs->empty()) return 0;
  auto pool = ops::decodeNodePool((*docs)[0]);
  const Json& original = docs->size() > 1 ? (*docs)[1] : fixtureCluster();
  (void)ops::topology::isSingleNode(original);
  (void)ops::topologyNodePools(original, {});
  if (!pool) return 0;

  Json cluster = original;
  if (ops::setNodePoolInTopology(cluster, *pool)) {
    // The pool just set is there to be deleted, unless it is the last one.
    (void)ops::deleteNodePoolFromTopology(cluster, pool->Name);
  }
  pool->BaseMachineDeployment = "np-1";
  Json based = original;
  (void)ops::setNodePoolInTopology(based, *pool);
  return 0;
}
