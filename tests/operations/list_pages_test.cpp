// Lists read page by page: the rows of `list` do not depend on how the server cuts its answers,
// and a continue token that has expired makes the whole list be read again, never half of it.
#ifdef SIM_BIN

#include <gtest/gtest.h>

#include "access/client.hpp"
#include "operations/brevikclient.hpp"
#include "support/plugin_fixture.hpp"

namespace {

using clienttest::PluginSim;
using clienttest::testdata;
using namespace brevik;

std::shared_ptr<access::Client> clientOf(PluginSim& sim) {
  auto c = access::NewClient((sim.sim().dir() / "kubeconfig").string(), "",
                             {.GetClientInterval = std::chrono::milliseconds(100),
                              .GetClientTimeout = std::chrono::seconds(10)});
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : nullptr;
}

std::vector<lifecycle::ClusterInfo> rowsIn(access::Client& client, int64_t pageSize) {
  kube::ListOptions o;
  o.limit = pageSize;
  auto rows = operations::BrevikClient::GetClusterObjects(client, o, std::chrono::system_clock::now());
  EXPECT_TRUE(rows) << rows.error().message();
  return rows ? *rows : std::vector<lifecycle::ClusterInfo>();
}

// Requests of the log since `from` that read a list of Machines.
std::vector<std::string> machineLists(PluginSim& sim, size_t from) {
  std::vector<std::string> out;
  auto lines = sim.sim().requests();
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find("/machines") != std::string::npos) out.push_back(lines[i]);
  }
  return out;
}

TEST(ListPagesTest, RowsInPagesOfOneAreTheRowsOfOneAnswer) {
  PluginSim sim({"--namespace", "ns1", "--seed", testdata("clusters.yaml")});
  ASSERT_TRUE(sim.ready());
  auto client = clientOf(sim);
  ASSERT_TRUE(client);
  auto whole = rowsIn(*client, 100000);
  ASSERT_EQ(whole.size(), 7u);
  size_t before = sim.sim().requests().size();
  EXPECT_EQ(rowsIn(*client, 1), whole);
  // The machines came in several pages, each after the continue token of the one before.
  auto pages = machineLists(sim, before);
  ASSERT_GE(pages.size(), 2u) << testing::PrintToString(pages);
  EXPECT_NE(pages[1].find("continue="), std::string::npos) << pages[1];

  // The same through the typed client and the untyped item lists.
  kube::List<kube::Machine> machines;
  ASSERT_TRUE(client->ListResources(machines, {.limit = 1}));
  auto all = client->list(kube::Machine::kApiVersion, kube::Machine::kKind, {.limit = 100000});
  ASSERT_TRUE(all);
  ASSERT_EQ(machines.items.size(), all->size());
  for (size_t i = 0; i < all->size(); ++i) EXPECT_EQ(machines.items[i].raw(), (*all)[i]);
}

TEST(ListPagesTest, AnExpiredContinueTokenReadsTheListAgainWhole) {
  // Every continue token has expired by the time it comes back.
  PluginSim sim({"--namespace", "ns1", "--seed", testdata("clusters.yaml"), "--continue-ttl", "0s"});
  ASSERT_TRUE(sim.ready());
  auto client = clientOf(sim);
  ASSERT_TRUE(client);
  size_t before = sim.sim().requests().size();
  auto paged = rowsIn(*client, 1);
  auto pages = machineLists(sim, before);
  // First page, the refused continuation, then the whole list in one answer.
  ASSERT_EQ(pages.size(), 3u) << testing::PrintToString(pages);
  EXPECT_NE(pages[0].find("limit=1"), std::string::npos) << pages[0];
  EXPECT_NE(pages[1].find("continue="), std::string::npos) << pages[1];
  EXPECT_NE(pages[1].find("\"status\":410"), std::string::npos) << pages[1];
  EXPECT_EQ(pages[2].find("limit="), std::string::npos) << pages[2];
  EXPECT_EQ(paged, rowsIn(*client, 100000));

  // What a sink saw before the restart is dropped: it ends with every item exactly once.
  std::vector<std::string> names;
  int restarts = 0;
  kube::FunctionSink sink(
      [&](Json&& m) -> Result<void> {
        names.push_back(kube::Object(std::move(m)).name());
        return {};
      },
      [&] {
        ++restarts;
        names.clear();
      });
  ASSERT_TRUE(client->listEach(kube::Machine::kApiVersion, kube::Machine::kKind, {.limit = 1},
                               kube::FieldMask({{"metadata", "name"}}), sink));
  EXPECT_EQ(restarts, 1);
  auto all = client->list(kube::Machine::kApiVersion, kube::Machine::kKind, {});
  ASSERT_TRUE(all);
  ASSERT_EQ(names.size(), all->size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], kube::Object((*all)[i]).name());
}

}  // namespace

#endif  // SIM_BIN
