/*
 * Checks how the client configuration is located, parsed and queried, and how the namespace of a
 * context is applied to the one a command was given. The fixture tests write YAML to one path and
 * call the free functions, which see each rewrite of the file because they read it again. The
 * record tests hand text straight to parseClientConfig and need neither file nor environment, and
 * the namespace tests build their contexts in memory with ctxOf. Results are tested for success
 * before they are read where a failure is plausible, and error texts are compared because callers
 * show them.
 */
#include "config/context.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "config_test_env.hpp"

namespace brevik::config {
namespace {

using brevik::testing::testHome;
using brevik::testing::writeFile;

// Every test reads the configuration file through NIMBRA_CONFIG, always at the same place (the
// lock file's path is computed once per process).
class ContextTest : public ::testing::Test {
 protected:
  // Puts the process-wide state back before each test: HOME, which one test unsets, the variable
  // naming the file, and the file itself. A test thus starts without a configuration until it
  // calls write.
  void SetUp() override {
    // testHome sets HOME only on its first call, when it creates the directory, so the variable
    // has to be set again here.
    home_ = testHome();
    path_ = home_ + "/cfg/config.yaml";
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("NIMBRA_CONFIG", path_.c_str(), 1);
    std::filesystem::remove(path_);
  }
  void TearDown() override { ::unsetenv("NIMBRA_CONFIG"); }
  void write(const std::string& text) { writeFile(path_, text); }

  std::string home_, path_;
};

// Each odd entry serves a test. "other-type" points at an existing context under a type that is
// not known, "weird" is no boolean, and "on-flag" is a YAML boolean rather than text. The list in
// "extra" and the unknown top-level key must not make parsing fail.
constexpr const char* kTwoTypes = R"(contexts:
  - name: sv
    contextType: kubernetes
    clusterOpts:
      endpoint: https://10.0.0.1
      path: /home/u/.kube/config
      context: sv-ctx
    additionalMetadata:
      namespaceName: team-a
  - name: org
    contextType: ambra-interface
    globalOpts:
      endpoint: https://pellar.example
      auth:
        accessToken: tok
        type: id-token
  - name: ns
    contextType: ambra-interface
    clusterOpts:
      path: /tmp/kc
      context: ns-ctx
    additionalMetadata:
      namespaceName: ns1
      extra: [1, 2]
currentContext:
  kubernetes: sv
  ambra-interface: ns
  other-type: sv
clientOptions:
  features:
    cluster:
      allow-legacy-cluster: "true"
      weird: yes-please
      on-flag: true
  env:
    FOO: bar
cli:
  ceipOptIn: "true"
unknownKey: 5
)";

TEST_F(ContextTest, PathsFollowHomeAndEnvironment) {
  ::unsetenv("NIMBRA_CONFIG");
  // With the variable unset, all three paths derive from HOME.
  EXPECT_EQ(*LocalDir(), home_ + "/.config/nimbra");
  EXPECT_EQ(*ClientConfigPath(), home_ + "/.config/nimbra/config.yaml");
  EXPECT_EQ(*getConfigDir(), home_ + "/.config/nimbra/brevik");
  ::setenv("NIMBRA_CONFIG", "", 1);
  // Set but empty is not the same as unset: the empty value is returned as it is, with no fallback
  // to the path under HOME.
  EXPECT_EQ(*ClientConfigPath(), "");

  // A missing home fails even when the variable is set.
  ::unsetenv("HOME");
  auto path = ClientConfigPath();
  // A failure here leaves the test with HOME still unset; the next SetUp repairs that.
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "could not locate local nimbra dir: $HOME is not defined");
  EXPECT_EQ(getConfigDir().error().message(),
            "could not locate local nimbra dir: $HOME is not defined");
  ::setenv("HOME", home_.c_str(), 1);
}

TEST_F(ContextTest, ReadsTheWholeRecord) {
  write(kTwoTypes);
  auto cfg = GetClientConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  // The size must hold before the elements are indexed, otherwise a short list would be read out
  // of bounds.
  ASSERT_EQ(cfg->knownContexts.size(), 3u);
  const auto& sv = cfg->knownContexts[0];
  EXPECT_EQ(sv.contextType, "kubernetes");
  ASSERT_TRUE(sv.clusterOpts);
  EXPECT_EQ(sv.clusterOpts->path, "/home/u/.kube/config");
  EXPECT_EQ(sv.clusterOpts->context, "sv-ctx");
  EXPECT_EQ(cfg->knownContexts[1].globalOpts->auth.type, "id-token");
  // A section missing from the YAML leaves its optional empty rather than filled with defaults, so
  // code has to test it before use.
  EXPECT_FALSE(cfg->knownContexts[1].clusterOpts);
  EXPECT_EQ(cfg->currentContext.at("ambra-interface"), "ns");
  EXPECT_EQ(cfg->GetEnvConfigurations()->at("FOO"), "bar");
  // These options come from the "cli" section of the file, not from clientOptions.
  EXPECT_EQ(cfg->coreCliOptions["ceipOptIn"], "true");
}

TEST_F(ContextTest, ActiveContexts) {
  write(kTwoTypes);
  auto all = GetAllActiveContextsMap();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);  // "other-type" is not a known type
  EXPECT_EQ(all->at("kubernetes").name, "sv");
  EXPECT_EQ(all->at("ambra-interface").name, "ns");
  auto active = GetActiveContext();
  ASSERT_TRUE(active);
  // Both known types have an active context here, and the call without a type returns the
  // kubernetes one.
  EXPECT_EQ(active->name, "sv");

  auto ns = GetContext("ns");
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->clusterOpts->context, "ns-ctx");
  // An empty name gets its own message instead of being reported as a context that was not found.
  EXPECT_EQ(GetContext("").error().message(), "context name cannot be empty");
  EXPECT_EQ(GetContext("nope").error().message(), "context nope not found");
}

TEST_F(ContextTest, NoUsableActiveContext) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file at all
  };
  // Each case must end in the same message, whether the file is missing, holds nothing, or names
  // something unusable. In the dangling case kubernetes points at b while only a exists; in the
  // last one a exists but foo is not a known type.
  for (const Case& c :
       {Case{"missing file", std::nullopt}, Case{"empty file", ""},
        Case{"only comments", "# nothing here\n\n"},
        Case{"dangling current name",
             "contexts:\n- name: a\n  contextType: kubernetes\n"
             "currentContext:\n  kubernetes: b\n"},
        Case{"unknown type only", "contexts:\n- name: a\ncurrentContext:\n  foo: a\n"}}) {
    SCOPED_TRACE(c.name);
    // The file of the previous case would otherwise still be there, and a case without a file
    // would read it.
    std::filesystem::remove(path_);
    if (c.file) write(*c.file);
    auto active = GetActiveContext();
    ASSERT_FALSE(active);
    EXPECT_EQ(active.error().message(), "no current context set");
  }
  // An empty NIMBRA_CONFIG names no file: the configuration is empty.
  ::setenv("NIMBRA_CONFIG", "", 1);
  EXPECT_EQ(GetActiveContext().error().message(), "no current context set");
}

TEST_F(ContextTest, MalformedFiles) {
  write("contexts: [\n");
  auto r = GetAllActiveContextsMap();
  ASSERT_FALSE(r);
  // Text that is not valid YAML fails in the first stage; the prefix tells it apart from the
  // conversion failure below.
  EXPECT_TRUE(r.error().message().starts_with("failed to construct struct from config data: "))
      << r.error().message();

  // This is valid YAML of the wrong shape, a number where a list is needed, so it passes the
  // parser and fails in the conversion to the record.
  write("contexts: 5\n");
  r = GetAllActiveContextsMap();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to convert node to ClientConfig: "))
      << r.error().message();

  write("- a\n- b\n");
  EXPECT_FALSE(GetAllActiveContextsMap());

  // A second document is ignored.
  write("currentContext:\n  kubernetes: a\ncontexts:\n- name: a\n---\ncurrentContext: 5\n");
  // Context a has no contextType, yet it is found as the active kubernetes context: the lookup
  // goes by the name in currentContext and does not require the types to match.
  auto active = GetActiveContext();
  ASSERT_TRUE(active) << active.error().message();
  EXPECT_EQ(active->name, "a");
}

TEST(ClientConfigRecord, Operations) {
  auto cfg = parseClientConfig(kTwoTypes);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->HasContext("org"));
  EXPECT_FALSE(cfg->HasContext("x"));
  // The record's own wording differs from that of the free GetContext, which says "context nope
  // not found".
  EXPECT_EQ(cfg->GetContext("x").error().message(), "could not find context \"x\"");
  EXPECT_EQ(cfg->GetActiveContext("missing-type").error().message(),
            "no current context set for type \"missing-type\"");
  EXPECT_EQ(cfg->GetActiveContext("ambra-interface")->name, "ns");

  auto list = cfg->GetAllActiveContextsList();
  // Sorted so that the test does not depend on the order in which the entries are listed.
  std::sort(list.begin(), list.end());
  // sv appears twice because the list also takes the entry of "other-type". The map of active
  // contexts, which keeps known types only, has two entries for the same text.
  EXPECT_EQ(list, (std::vector<std::string>{"ns", "sv", "sv"}));

  // The name is recorded even when no such context exists; the lookup then fails.
  auto set = cfg->SetActiveContext("kubernetes", "ghost");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "could not find context \"ghost\"");
  EXPECT_EQ(cfg->currentContext.at("kubernetes"), "ghost");
  EXPECT_EQ(cfg->GetActiveContext("kubernetes").error().message(),
            "unable to get current context: could not find context \"ghost\"");
  // Neither the type "fresh" nor the fact that org is of another type matters; it is enough that a
  // context of that name exists.
  ASSERT_TRUE(cfg->SetActiveContext("fresh", "org"));

  ClientConfig empty;
  // The record starts without any current context, so the entry has to be created even though the
  // call reports an error.
  EXPECT_TRUE(empty.SetActiveContext("kubernetes", "org").error().message().size() > 0);
  EXPECT_EQ(empty.currentContext.at("kubernetes"), "org");
}

TEST(ClientConfigRecord, FeatureFlags) {
  auto cfg = parseClientConfig(kTwoTypes);
  ASSERT_TRUE(cfg);
  // Only presence counts here: the value is "yes-please", which IsConfigFeatureActivated below
  // refuses to convert.
  EXPECT_TRUE(cfg->IsFeatureFlagSet("cluster", "weird"));
  EXPECT_FALSE(cfg->IsFeatureFlagSet("cluster", "absent"));
  EXPECT_FALSE(cfg->IsFeatureFlagSet("other", "weird"));
  // The file has an unquoted boolean; flags are kept as text, so it reads back as the string
  // "true".
  EXPECT_EQ(cfg->GetAllFeatureFlags()->at("cluster").at("on-flag"), "true");

  struct Case {
    const char* path;
    std::optional<bool> want;
    const char* error;
  };
  // An absent flag or plug-in counts as off and is no error, while a flag that is present but not
  // boolean is one. The path needs exactly three parts: "features.cluster" has two and "a.b.c.d"
  // four. The count is checked before the first word, as "a.b.c.d" gets the message about parts
  // although it does not begin with "features" either.
  const Case cases[] = {
      {"features.cluster.allow-legacy-cluster", true, ""},
      {"features.cluster.on-flag", true, ""},
      {"features.cluster.absent", false, ""},
      {"features.nobody.absent", false, ""},
      {"features.cluster.weird", std::nullopt,
       "error converting features.cluster.weird entry 'yes-please' to boolean value: "
       "strconv.ParseBool: parsing "
       "\"yes-please\": invalid syntax"},
      {"features.cluster", std::nullopt,
       "unable to parse feature name config parameter into three parts [features.cluster]  (was "
       "expecting "
       "features.<plugin>.<feature>)"},
      {"a.b.c.d", std::nullopt,
       "unable to parse feature name config parameter into three parts [a.b.c.d]  (was expecting "
       "features.<plugin>.<feature>)"},
      {"flags.cluster.x", std::nullopt,
       "unsupported feature config path parameter [flags] (was expecting "
       "'features.<plugin>.<feature>')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = cfg->IsConfigFeatureActivated(c.path);
    // Tests whether a value is expected at all, not whether it is true; an expected false takes
    // this branch too.
    if (c.want) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }

  ClientConfig none;
  // Listing the flags fails when there are none to list, whereas asking for a single flag two
  // lines on answers false. The last case shows that clientOptions holding only env counts as
  // having no features.
  EXPECT_EQ(none.GetAllFeatureFlags().error().message(), "not found");
  EXPECT_FALSE(none.GetEnvConfigurations());
  EXPECT_EQ(*none.IsConfigFeatureActivated("features.cluster.x"), false);
  auto noFeatures = parseClientConfig("clientOptions:\n  env:\n    A: b\n");
  EXPECT_EQ(noFeatures->GetAllFeatureFlags().error().message(), "not found");
}

TEST(ParseBool, AcceptedWords) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(*parseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(*parseBool(f), false) << f;
  // Mixed case and surrounding blanks are refused: the text is neither trimmed nor lowered before
  // it is compared.
  for (const char* bad : {"yes", "", "tRUE", " true"}) EXPECT_FALSE(parseBool(bad)) << bad;
}

// Builds the least a context needs for the namespace functions. Json() passes null metadata and
// Json::object() an empty map, and tests use both.
Context ctxOf(std::string type, Json metadata) {
  Context c;
  c.name = "c";
  c.contextType = std::move(type);
  c.additionalMetadata = std::move(metadata);
  return c;
}

TEST(Namespaces, ValidateAndSet) {
  auto ambra = ctxOf("ambra-interface", {{"namespaceName", "ns1"}});
  struct Case {
    const char* given;
    KeepEmpty keep;
    const char* want;
    const char* error;
  };
  // With KeepEmpty::No, an empty or "default" namespace is replaced by ns1, and any other must
  // equal ns1. With KeepEmpty::Yes both placeholders stay as given. The comparison is exact, so
  // "Default" is refused as a different namespace, unlike in parseContextNamespace.
  const Case cases[] = {
      {"", KeepEmpty::No, "ns1", ""},
      {"default", KeepEmpty::No, "ns1", ""},
      {"ns1", KeepEmpty::No, "ns1", ""},
      {"", KeepEmpty::Yes, "", ""},
      {"default", KeepEmpty::Yes, "default", ""},
      {"Default", KeepEmpty::No, "",
       "the namespace: ns1 in the current context is not the same as the input namespace: Default"},
      {"ns2", KeepEmpty::No, "",
       "the namespace: ns1 in the current context is not the same as the input namespace: ns2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.given) + (c.keep == KeepEmpty::Yes ? " keep" : ""));
    // The function changes its argument in place, so each case works on a copy of the constant
    // input.
    std::string ns = c.given;
    auto r = validateAndSetNamespace(ambra, ns, c.keep);
    // An empty error text marks a case that must succeed.
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(ns, c.want);
    }
  }

  // Other context types leave the namespace alone.
  std::string ns = "x";
  // For an ambra-interface context "x" would be refused because it is not ns1; for kubernetes the
  // call succeeds without comparing.
  ASSERT_TRUE(
      validateAndSetNamespace(ctxOf("kubernetes", {{"namespaceName", "ns1"}}), ns, KeepEmpty::No));
  EXPECT_EQ(ns, "x");

  // An organisation-level context has no namespace to offer.
  auto org = ctxOf("ambra-interface", Json::object());
  // Missing namespaceName makes an ambra-interface context an organisation one. The kubernetes
  // context below has no metadata either and still does not count, so the type is decisive too.
  EXPECT_TRUE(IsAMBRAOrgContext(org));
  EXPECT_FALSE(IsAMBRAOrgContext(ambra));
  EXPECT_FALSE(IsAMBRAOrgContext(ctxOf("kubernetes", Json())));
  ns.clear();
  auto r = validateAndSetNamespace(org, ns, KeepEmpty::No);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "it is on a non-ns context,  please switch to a pellar namespace context");
  // A number is turned into text here, while parseContextNamespace below ignores a namespaceName
  // that is not text.
  EXPECT_EQ(*GetAMBRANamespaceFromContext(ctxOf("ambra-interface", {{"namespaceName", 7}})), "7");
}

TEST(Namespaces, ParseContextNamespace) {
  auto k8s = ctxOf("kubernetes", {{"namespaceName", "team-a"}});
  struct Case {
    const char* label;
    Context ctx;
    const char* given;
    const char* want;
  };
  // Only a kubernetes context with non-empty text as namespaceName supplies a value, and only in
  // place of an empty or "default" input in any case. So "Default" becomes team-a and "mine"
  // stays, while an empty namespaceName leaves "default" standing.
  const Case cases[] = {
      {"empty", k8s, "", "team-a"},
      {"Default any case", k8s, "Default", "team-a"},
      {"explicit stays", k8s, "mine", "mine"},
      {"not text", ctxOf("kubernetes", {{"namespaceName", 3}}), "", ""},
      {"empty text", ctxOf("kubernetes", {{"namespaceName", ""}}), "default", "default"},
      {"no metadata", ctxOf("kubernetes", Json()), "", ""},
      {"other type", ctxOf("ambra-interface", {{"namespaceName", "team-a"}}), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string ns = c.given;
    // Success does not mean that the namespace was changed: cases with nothing to apply succeed as
    // well.
    ASSERT_TRUE(parseContextNamespace(&c.ctx, &ns));
    EXPECT_EQ(ns, c.want);
  }
  std::string ns;
  EXPECT_EQ(parseContextNamespace(nullptr, &ns).error().message(), "context cannot be nil");
  EXPECT_EQ(parseContextNamespace(&k8s, nullptr).error().message(), "namespace cannot be nil");
}

}  // namespace
}  // namespace brevik::config
