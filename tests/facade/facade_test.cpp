// The facade's own pieces: construction, prompts, namespace defaulting, timeouts, audit log.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "facade/facade.hpp"
#include "log/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brevik;
using namespace std::chrono_literals;

// Gives each test a fresh temporary HOME, a kubeconfig with two contexts and string streams in
// place of the console. "sup" is the current context and sets no namespace, while "other" sets
// team-b; the defaulting tests depend on that difference.
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "facade-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer rather
    // than a constant.
    dir_ = mkdtemp(tmpl.data());
    setenv("HOME", dir_.c_str(), 1);
    log::ResetForTest();
    log::SetConsoleForTest(&out_, &err_);
    kubeconfig_ = (dir_ / "kubeconfig").string();
    std::ofstream(kubeconfig_) << R"(apiVersion: v1
kind: Config
current-context: sup
clusters:
- name: supervisor-1
  cluster: {server: "https://127.0.0.1:1"}
- name: other-cluster
  cluster: {server: "https://127.0.0.1:2"}
contexts:
- name: sup
  context: {cluster: supervisor-1, user: u}
- name: other
  context: {cluster: other-cluster, user: u, namespace: team-b}
users:
- name: u
  user: {token: abc}
)";
  }
  void TearDown() override {
    log::ResetForTest();
    // The log must drop its pointers to out_ and err_ here, because both streams are destroyed
    // with the fixture.
    log::SetConsoleForTest(nullptr, nullptr);
    fs::remove_all(dir_);
  }
  // Builds a client whose config directory lies inside the temporary one. A failed construction is
  // recorded as a test failure and yields null.
  std::unique_ptr<facade::BREVIKClient> facade(const std::string& kubeconfig,
                                                  const std::string& context) {
    facade::FacadeOptions o;
    o.KubeConfigPath = kubeconfig;
    o.KubeContext = context;
    o.ConfigDir = (dir_ / "cfg" / "brevik").string();
    auto f = facade::New(o);
    EXPECT_TRUE(f) << f.error().message();
    return f ? std::move(*f) : nullptr;
  }
  fs::path dir_;
  std::string kubeconfig_;
  std::ostringstream out_, err_;
};

TEST_F(FacadeTest, EmptyConfigDirectoryFailsConstruction) {
  facade::FacadeOptions o;
  o.KubeConfigPath = kubeconfig_;
  // ConfigDir is left unset, so a usable kubeconfig alone is not enough for construction.
  auto f = facade::New(o);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(),
            "config directory cannot be empty. Please provide config directory when creating "
            "brevikctl client");
}

TEST_F(FacadeTest, ConfirmationAcceptsOnlyASingleY) {
  struct Case {
    std::string input;
    bool accepted;
  };
  // Blanks around the answer and its case are ignored, but "yes" and "y y" are refused. The last
  // entry is end of input without a line, which counts as a refusal too.
  const Case cases[] = {
      {"y\n", true}, {"Y\n", true},    {"  y  \n", true}, {"yes\n", false},
      {"\n", false}, {"y y\n", false}, {"n\n", false},    {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    std::istringstream in(c.input);
    // Empties the capture, as otherwise the prompts of earlier cases would pile up and the exact
    // comparison below would fail.
    err_.str("");
    auto r = facade::askForConfirmation("Proceed?", in);
    EXPECT_EQ(r.has_value(), c.accepted);
    if (!r) EXPECT_EQ(r.error().message(), "aborted");
    EXPECT_EQ(err_.str(), "Proceed? [y/N]: ");
  }
}

TEST_F(FacadeTest, RegionContextAndNamespaceDefaulting) {
  // An empty context name selects the kubeconfig's current-context, "sup". The result still
  // reports ContextName as empty: it echoes the request, not the context it resolved to.
  auto current = facade(kubeconfig_, "");
  auto rc = current->GetCurrentRegionContext();
  ASSERT_TRUE(rc) << rc.error().message();
  EXPECT_EQ(rc->ClusterName, "supervisor-1");
  EXPECT_EQ(rc->ContextName, "");
  EXPECT_EQ(rc->SourceFilePath, kubeconfig_);

  // SetNamespace fills in the string only when it is empty. "sup" has no namespace and gives
  // "default", a preset "kept" survives, and "other" below gives "team-b".
  std::string ns;
  ASSERT_TRUE(current->SetNamespace(ns));
  EXPECT_EQ(ns, "default");
  ns = "kept";
  ASSERT_TRUE(current->SetNamespace(ns));
  EXPECT_EQ(ns, "kept");

  auto other = facade(kubeconfig_, "other");
  EXPECT_EQ(other->GetCurrentRegionContext()->ClusterName, "other-cluster");
  ns.clear();
  ASSERT_TRUE(other->SetNamespace(ns));
  EXPECT_EQ(ns, "team-b");

  // An unknown context does not fail construction; the error appears at the first lookup.
  auto missing = facade(kubeconfig_, "nope");
  auto err = missing->GetCurrentRegionContext();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "error while getting clustername from kubeconfig: unable to find cluster name from "
            "kubeconfig file: \"" +
                kubeconfig_ + "\"");
}

TEST_F(FacadeTest, WithoutKubeconfigEveryOperationFailsWithTheContextError) {
  // Construction succeeds without a kubeconfig as well. Each operation then wraps the same root
  // error in its own prefix.
  auto f = facade("", "");
  auto rows = f->GetClusters({.ClusterName = "", .Namespace = "", .AllNamespaces = true});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(),
            "unable to get cluster client while listing kubernetes clusters: cannot get current "
            "supervisor cluster context: error while getting current management cluster context");
  std::string ns;
  auto set = f->SetNamespace(ns);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(),
            "failed to get current namespace: unable to get current management cluster "
            "configuration: error while getting current management cluster context");
}

TEST_F(FacadeTest, LongOperationTimeoutsAndTheirRestore) {
  // Values under 15 minutes are raised to 30, while 15 minutes and more are kept, so 14min yields
  // a longer timeout than 15min.
  EXPECT_EQ(facade::longOperationTimeout(14min), 30min);
  EXPECT_EQ(facade::longOperationTimeout(15min), 15min);
  EXPECT_EQ(facade::longOperationTimeout(2h), 2h);

  auto f = facade(kubeconfig_, "");
  // The cast reaches members that are used through Facade here rather than the client interface.
  // It is unchecked and relies on New returning a Facade.
  auto& impl = static_cast<facade::Facade&>(*f);
  EXPECT_EQ(impl.lifecycleClient().timeout(), 30s);
  {
    // Sets the new timeout at once and returns a callable that puts back the earlier one, here
    // 30s.
    auto restore = impl.restoreAfterSettingTimeout(45min);
    EXPECT_EQ(impl.lifecycleClient().timeout(), 45min);
    restore();
  }
  EXPECT_EQ(impl.lifecycleClient().timeout(), 30s);
}

TEST_F(FacadeTest, AuditLogPathLivesInTheLogDirectory) {
  auto f = facade(kubeconfig_, "");
  auto& impl = static_cast<facade::Facade&>(*f);
  auto empty = impl.getAuditLogPath("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "cluster name is required to determine audit log path");

  auto path = impl.getAuditLogPath("wc1");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, (dir_ / "cfg" / "brevik" / "logs" / "wc1.log").string());
  // The directory must exist once a path has been handed out, since the write below opens the file
  // without creating its parents.
  EXPECT_TRUE(fs::is_directory(dir_ / "cfg" / "brevik" / "logs"));
  // A name is never allowed to leave the log directory.
  EXPECT_FALSE(impl.getAuditLogPath("../../x"));

  std::ofstream(*path) << "line\n";
  impl.removeAuditLog("wc1");
  EXPECT_FALSE(fs::exists(*path));
  impl.removeAuditLog("wc1");  // a missing file is no error
}

}  // namespace
