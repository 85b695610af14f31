// cluster class {list|explain}: the cluster classes of a namespace and their variables.
#include "cmd/common.hpp"

namespace brevik::cmd {
namespace {

constexpr const char* kDefaultClassNamespace = "orvane-system-selvo-public";

struct ClassListOptions {
  std::string ns;
  bool allNamespaces = false;
  std::string output;

  config::Context ctx;

  // The namespace is taken as given: classes live in shared namespaces too.
  Result<void> complete() {
    ctx = BREVIK_TRY(config::GetActiveContext());
    return {};
  }

  Result<void> run(std::ostream&) {
    // Facade: cluster-class query with namespace and all-namespaces; "json"/"yaml" through the
    // object writer, otherwise rows NAMESPACE, NAME, VARIABLES-READY, AGE.
    return fail(notBuilt("class list"));
  }
};

struct ClassExplainOptions {
  std::string className;
  std::string ns;
  std::string variable;
  std::string output;

  config::Context ctx;

  Result<void> complete(const std::vector<std::string>& args) {
    className = args.at(0);
    ctx = BREVIK_TRY(config::GetActiveContext());
    // The shared class namespace is not tied to the context's namespace.
    if (ns != kDefaultClassNamespace) {
      BREVIK_CHECK(config::validateAndSetNamespace(ctx, ns, config::KeepEmpty::No));
    }
    return {};
  }

  Result<void> run(std::ostream&) {
    // Facade: cluster-class lookup with class name and namespace; without --variable the
    // top-level table, otherwise "plaintext-tree" or "plaintext-yaml-skeleton" views
    // ("unsupported output format: %s" for others).
    return fail(notBuilt("class explain"));
  }
};

}  // namespace

std::unique_ptr<cli::Command> NewClassCmd() {
  auto group = newGroup("class", "Cluster class operations", "");

  auto lo = std::make_shared<ClassListOptions>();
  auto list = newCommand("list", "List cluster classes", "", cli::NoArgs());
  list->aliases = {"l", "ls"};
  list->flags().String(&lo->ns, "namespace", "n", "", "Namespace to list cluster classes from.");
  list->flags().Bool(&lo->allNamespaces, "all-namespaces", "A", false,
                     "If present, list the requested object(s) across all namespaces.");
  list->flags().String(&lo->output, "output", "o", "", "Output format (yaml|json|table)");
  list->run = [lo](cli::Command& self, const std::vector<std::string>&) -> Result<void> {
    BREVIK_CHECK(lo->complete());
    return lo->run(self.out());
  };
  group->addCommand(std::move(list));

  auto eo = std::make_shared<ClassExplainOptions>();
  auto explain = newCommand(
      "explain CLASS_NAME", "Explain variables and their usage for a cluster class",
      "Explain ClusterClass variables usage. By default, only top-level variables are displayed. "
      "Use the tree or YAML views to explore the detailed schema of specific variables.",
      cli::ExactArgs(1));
  explain->flags().String(&eo->ns, "namespace", "n", kDefaultClassNamespace,
                          "The namespace the cluster class is found in.");
  explain->flags().String(&eo->variable, "variable", "v", "",
                          "The variable and its children in the cluster class.");
  explain->flags().String(&eo->output, "output", "o", "plaintext-yaml-skeleton",
                          "The output format(plaintext-yaml-skeleton, plaintext-tree)");
  explain->run = [eo](cli::Command& self, const std::vector<std::string>& args) -> Result<void> {
    BREVIK_CHECK(eo->complete(args));
    return eo->run(self.out());
  };
  group->addCommand(std::move(explain));
  return group;
}

}  // namespace brevik::cmd
