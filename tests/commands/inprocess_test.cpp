// Commands run in process on a fake factory: what each hands to the facade, what it prints, and
// the one catch at the edge.
#include <gtest/gtest.h>

#include "fake_factory.hpp"
#include "output/style.hpp"

namespace brevik::commands {
namespace {

using testing::FakeFactory;
using V = std::vector<std::string>;

// An automation-server context bound to the namespace "ns1".
config::Context namespaceContext() {
  config::Context c;
  c.name = "ns1-ctx";
  c.contextType = "ambra-interface";
  // An empty value has to be assigned first, because the next two lines write through the arrow
  // into it.
  c.clusterOpts = config::ClusterServer{};
  // The file need not exist, since FakeFacade never opens a kubeconfig.
  c.clusterOpts->path = "/nonexistent/kubeconfig";
  c.clusterOpts->context = "ns1";
  // This key ties the context to ns1: "list" without -n is then recorded with ns=ns1.
  c.additionalMetadata = Json{{"namespaceName", "ns1"}};
  return c;
}

// Holds the factory along with the status, so its streams and record can still be read after the
// run.
struct Ran {
  int status;
  std::shared_ptr<FakeFactory> factory;
};

// Each call makes a new factory, so nothing recorded or printed in one run leaks into the next.
Ran run(const V& args, const std::function<void(FakeFactory&)>& prepare = {}) {
  auto f = std::make_shared<FakeFactory>(namespaceContext());
  // Runs before the command so that answers and failures are in place. Calling an empty
  // std::function would throw, hence the test.
  if (prepare) prepare(*f);
  // Needs a name to stay alive until the function returns. A temporary would be gone before the
  // command prints.
  output::ScopedColors noColors(false);
  int status = commands::Run(args, f);
  return {status, f};
}

TEST(InProcessCommands, ListAsksForTheContextNamespaceOrAllAndPrintsRows) {
  // Shared by both runs, so the table and the JSON are made from the same two clusters.
  auto rows = [](FakeFactory& f) {
    f.record->clusters = {
        {"wc-1", "ns1", "running", "1/1", "2/2", "v1.33.1+build.1", "v1.33.1---orvane.1", {}},
        {"wc-2", "ns1", "creating", "0/3", "0/1", "v1.34.0+build.2", "v1.34.0---orvane.2", {}},
    };
  };
  auto table = run({"list"}, rows);
  EXPECT_EQ(table.status, 0) << table.factory->err.str();
  EXPECT_EQ(table.factory->record->calls, V{"GetClusters ns=ns1 all=false"});
  // Each column is as wide as its longest cell plus three spaces, and the last one is padded too.
  // In STATUS the longest cell is "creating" with 8 characters, so "running" is followed by 4
  // spaces to fill 11.
  EXPECT_EQ(table.factory->out.str(),
            "  NAME   NAMESPACE   STATUS     CONTROLPLANE   WORKERS   KUBERNETES        "
            "KUBERNETESRELEASE   \n"
            "  wc-1   ns1         running    1/1            2/2       v1.33.1+build.1   "
            "v1.33.1---orvane.1  \n"
            "  wc-2   ns1         creating   0/3            0/1       v1.34.0+build.2   "
            "v1.34.0---orvane.2  \n");

  auto all = run({"list", "-A", "-o", "json"}, rows);
  EXPECT_EQ(all.status, 0);
  // With -A the namespace of the context is dropped, not sent along with the flag.
  EXPECT_EQ(all.factory->record->calls, V{"GetClusters ns= all=true"});
  auto json = Json::parse(all.factory->out.str());
  // ASSERT stops the test here if the size is wrong, because the next line reads the second
  // element.
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[1]["name"], "wc-2");
}

TEST(InProcessCommands, ScaleValidatesTheCountsBeforeMakingAFacade) {
  // Only the worker count is given, so the control-plane count is passed on as 0.
  auto ok = run({"scale", "wc-1", "-w", "3", "-p", "np-1"});
  EXPECT_EQ(ok.status, 0) << ok.factory->err.str();
  EXPECT_EQ(ok.factory->record->calls,
            V{"ScaleCluster name=wc-1 ns=ns1 workers=3 cp=0 pool=np-1"});

  // The first set gives no counts at all and the second gives 0 and -1. Both must end in the same
  // message.
  for (const V& args : {V{"scale", "wc-1"}, V{"scale", "wc-1", "-w", "0", "-c", "-1"}}) {
    auto bad = run(args);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.factory->err.str(),
              "Error: incorrect machine counts provided. Machine count value for control-plane "
              "and workers must be greater than 0\n");
    // Zero shows that the counts were refused before a facade was asked for, not by the facade.
    EXPECT_EQ(bad.factory->record->facadesMade, 0);
  }
}

TEST(InProcessCommands, DeleteHandsOverTheAnswerAndReportsTheFacadesError) {
  auto ok = run({"delete", "wc-1", "-y"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.factory->record->calls, V{"DeleteCluster name=wc-1 ns=ns1 yes=true"});

  // The context is bound to ns1, so asking for ns2 must fail before any facade exists that could
  // delete something.
  auto refused = run({"delete", "wc-1", "-n", "ns2"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.factory->err.str(),
            "Error: the namespace: ns1 in the current context is not the same as the input "
            "namespace: ns2\n");
  EXPECT_EQ(refused.factory->record->facadesMade, 0);

  // Without -y the command still calls the facade and passes yes=false, so any question to the
  // user is left to the facade. The prepared failure then comes back and is printed after "Error:
  // ".
  auto failed = run({"delete", "wc-1"}, [](FakeFactory& f) {
    f.record->failure = Error("unable to delete cluster: boom");
  });
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.factory->record->calls, V{"DeleteCluster name=wc-1 ns=ns1 yes=false"});
  EXPECT_EQ(failed.factory->err.str(), "Error: unable to delete cluster: boom\n");
}

// A facade whose answer holds a wrongly typed field: reading it throws inside the command.
class ThrowingFactory final : public Factory {
 public:
  Result<config::Context> ActiveContext() override { return namespaceContext(); }
  Result<std::unique_ptr<facade::BREVIKClient>> NewFacade(const config::Context&) override {
    // The name is the number 42, so asking for it as a string makes the JSON library throw.
    Json cluster = {{"metadata", {{"name", 42}}}};
    (void)cluster["metadata"]["name"].get<std::string>();  // throws a type error
    // Satisfies the return type only, as the line above has already left the function.
    return fail("not reached");
  }
  Result<std::shared_ptr<access::Client>> NewSupervisorAccess(const config::Context&,
                                                              access::Options) override {
    return fail("not reached");
  }
  wait::Clock& Clock() override { return wait::realClock(); }
  std::istream& In() override { return in; }
  std::ostream& Out() override { return out; }
  std::ostream& ErrOut() override { return err; }
  std::istringstream in;
  std::ostringstream out, err;
};

TEST(InProcessCommands, AnExceptionEndsAsAnErrorWithStatusOne) {
  // Run gets a shared pointer and the test keeps its own, so the error stream can be read
  // afterwards.
  auto f = std::make_shared<ThrowingFactory>();
  EXPECT_EQ(commands::Run({"list"}, f), 1);
  EXPECT_TRUE(f->err.str().starts_with("Error: ")) << f->err.str();
  // Searched for as a part of the text, since the library puts its own exception label in front.
  // It shows that the original reason reaches the user.
  EXPECT_NE(f->err.str().find("type must be string"), std::string::npos) << f->err.str();
}

}  // namespace
}  // namespace brevik::commands
