/*
 * Checks that the older configuration, spread over a main file, a next-generation file and a
 * metadata file, loads into the same record as the current one. Each fixture test starts from an
 * empty directory and writes only the files it needs. The metadata decides whether both
 * configuration files are merged or only the next-generation one is used, and the last two tests
 * check that setting and the merge directly on JSON values.
 */
#include "config/legacy.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "config_test_env.hpp"

namespace brevik::config {
namespace {

using brevik::testing::writeFile;

class LegacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = brevik::testing::testHome() + "/.config/kestrel";
    // Clears the lock files along with the configuration, so a lock found later was made by the
    // test that looks for it. A directory that does not exist yet is no error.
    std::filesystem::remove_all(dir_);
    // An override inherited from the caller's environment would lead the loader away from this
    // directory.
    for (const char* v : {"KESTREL_CONFIG", "KESTREL_CONFIG_NEXT_GEN", "KESTREL_CONFIG_METADATA"})
      ::unsetenv(v);
  }
  std::string dir_;
};

TEST_F(LegacyTest, PathsAndOverrides) {
  EXPECT_EQ(*LegacyConfigPath(), dir_ + "/config.yaml");
  EXPECT_EQ(*LegacyConfigNextGenPath(), dir_ + "/config-ng.yaml");
  EXPECT_EQ(*LegacyConfigMetadataPath(), dir_ + "/.config-metadata.yaml");
  ::setenv("KESTREL_CONFIG_NEXT_GEN", "/elsewhere/ng.yaml", 1);
  // The override is used as it stands; the file need not exist for the path to be returned.
  EXPECT_EQ(*LegacyConfigNextGenPath(), "/elsewhere/ng.yaml");
  ::unsetenv("KESTREL_CONFIG_NEXT_GEN");
}

TEST_F(LegacyTest, MergesBothFilesWhenNotUnified) {
  writeFile(dir_ + "/config.yaml", R"(apiVersion: config.kestrel/v1alpha1
kind: ClientConfig
servers:
  - name: old
current: old
clientOptions:
  features:
    cluster:
      allow-legacy-cluster: "true"
contexts:
  - name: ignored-from-main
)");
  writeFile(dir_ + "/config-ng.yaml", R"(contexts:
  - name: sv
    target: k8s
    clusterOpts:
      path: /kc
  - name: typed
    contextType: ambra-interface
currentContext:
  kubernetes: sv
)");
  auto cfg = LoadLegacyClientConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  // Two, not three: the context in the main file is dropped, and both that remain come from the
  // next-generation file.
  ASSERT_EQ(cfg->knownContexts.size(), 2u);
  EXPECT_EQ(cfg->knownContexts[0].name, "sv");
  // The file gives only "target: k8s" for this context; loading derives the contextType from it.
  EXPECT_EQ(cfg->knownContexts[0].contextType, "kubernetes");
  EXPECT_EQ(cfg->knownContexts[1].contextType, "ambra-interface");
  // This flag is found only in the main file and the current context below only in the other, so
  // together they show that both were merged.
  EXPECT_TRUE(*cfg->IsConfigFeatureActivated("features.cluster.allow-legacy-cluster"));
  EXPECT_EQ(cfg->GetActiveContext("kubernetes")->name, "sv");
  // The locks were taken beside the files.
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/.kestrel.lock"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/.kestrel-config-ng.lock"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/.kestrel-metadata.lock"));
}

TEST_F(LegacyTest, UnifiedConfigReadsOnlyTheNextGeneration) {
  // The value is upper case on purpose: the setting is recognised whatever its case.
  writeFile(dir_ + "/.config-metadata.yaml",
            "configMetadata:\n  settings:\n    useUnifiedConfig: \"TRUE\"\n");
  writeFile(dir_ + "/config.yaml",
            "clientOptions:\n  features:\n    cluster:\n      x: \"true\"\n");
  writeFile(dir_ + "/config-ng.yaml", "contexts:\n- name: only\n");
  auto cfg = LoadLegacyClientConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_EQ(cfg->knownContexts.size(), 1u);
  // Only the main file has clientOptions, so their absence proves that its content was left out.
  EXPECT_FALSE(cfg->clientOptions);
}

TEST_F(LegacyTest, NoFilesIsEmpty) {
  // Missing files are no failure: the result is an empty record whose flags read as off.
  auto cfg = LoadLegacyClientConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE(cfg->knownContexts.empty());
  EXPECT_FALSE(*cfg->IsConfigFeatureActivated("features.cluster.allow-legacy-cluster"));
}

TEST_F(LegacyTest, ParseFailuresNameTheFile) {
  writeFile(dir_ + "/config.yaml", "a: [\n");
  auto cfg = LoadLegacyClientConfig();
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().message().starts_with(
      "getClientConfigNodeNoLock: failed to construct struct from config data: "))
      << cfg.error().message();

  // The broken main file has to go, or its error would be reported again in place of the one for
  // the next-generation file.
  std::filesystem::remove(dir_ + "/config.yaml");
  writeFile(dir_ + "/config-ng.yaml", "a: [\n");
  cfg = LoadLegacyClientConfig();
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().message().starts_with("failed to construct struct from config ng data: "))
      << cfg.error().message();

  // A broken metadata file falls back to the merged read.
  std::filesystem::remove(dir_ + "/config-ng.yaml");
  writeFile(dir_ + "/.config-metadata.yaml", "configMetadata: [\n");
  // By now both configuration files are gone, so success here depends only on the broken metadata
  // being tolerated.
  EXPECT_TRUE(LoadLegacyClientConfig());
}

TEST(LegacyMetadata, Settings) {
  Json md = {{"configMetadata", {{"settings", {{"useUnifiedConfig", "true"}}}}}};
  EXPECT_EQ(*GetLegacyMetadataSetting(md, "useUnifiedConfig"), "true");
  EXPECT_EQ(GetLegacyMetadataSetting(md, "").error().message(), "key cannot be empty");
  EXPECT_EQ(GetLegacyMetadataSetting(md, "other").error().message(), "not found");
  // A missing section and a missing key give the same error, so callers cannot tell them apart.
  EXPECT_EQ(GetLegacyMetadataSetting(Json::object(), "x").error().message(), "not found");
}

TEST(LegacyMerge, KeepsOnlyTheOldEntriesThenAddsTheNewOnes) {
  // The main document lists kind first and has a contexts entry that must not survive, so the test
  // shows both the fixed order and the filtering.
  Json main = {
      {"kind", "K"}, {"contexts", "dropped"}, {"apiVersion", "v"}, {"clientOptions", {{"a", 1}}}};
  Json ng = {{"contexts", Json::array()}, {"clientOptions", {{"b", 2}}}};
  Json merged = mergeLegacyDocuments(main, ng);
  std::vector<std::string> keys;
  for (const auto& [k, _] : merged.items()) keys.push_back(k);
  // clientOptions keeps the place it got from the main document although the new one lists it
  // after contexts; contexts is added at the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"apiVersion", "kind", "clientOptions", "contexts"}));
  // The newer value replaces the older one whole: "a" is gone, as the merge does not go below the
  // top level.
  EXPECT_EQ(merged["clientOptions"], (Json{{"b", 2}}));
}

}  // namespace
}  // namespace brevik::config
