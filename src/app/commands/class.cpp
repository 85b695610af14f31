// cluster class {list|explain}: the cluster classes of a namespace and their variables.
#include <fmt/format.h>

#include <iostream>
#include <ostream>

#include "commands/common.hpp"
#include "inspect/classes.hpp"
#include "inspect/console_table.hpp"
#include "output/writer.hpp"

namespace brevik::commands {
namespace {

// Serves both as the default of the explain command's namespace flag and as the value
// ClassExplainOptions::complete compares against, so the two cannot drift apart.
constexpr const char* kDefaultClassNamespace = "orvane-system-selvo-public";

struct ClassListOptions {
  std::shared_ptr<Factory> factory;
  std::string ns;
  bool allNamespaces = false;
  std::string output;

  config::Context ctx;

  // The namespace is taken as given: classes live in shared namespaces too.
  Result<void> complete() {
    // The context is needed here just to create the facade; ns does not change it.
    ctx = BREVIK_TRY(factory->ActiveContext());
    return {};
  }

  Result<void> run(std::ostream& out) {
    auto facade = BREVIK_TRY(factory->NewFacade(ctx));
    auto infos = BREVIK_TRY(facade->GetClusterClasses(ns, allNamespaces));
    // With JSON or YAML output, printRows converts each info itself and uses neither the column
    // names nor the lambda. For a table, the four cells must stay in the order of the four
    // headers.
    printRows<inspect::ClusterClassInfo>(
        out, output, infos, {"NAMESPACE", "NAME", "VARIABLES-READY", "AGE"},
        [](const inspect::ClusterClassInfo& info) -> std::vector<Json> {
          return {info.Namespace, info.Name, info.VariablesReady, info.Age};
        });
    return {};
  }
};

// Picks one of three views: a table of variables when no variable is named, otherwise a tree or a
// skeleton of the named one, chosen by output. complete() must run first, since run() uses the
// className, ns and ctx it settles.
struct ClassExplainOptions {
  std::shared_ptr<Factory> factory;
  std::string className;
  std::string ns;
  std::string variable;
  std::string output;

  config::Context ctx;

  Result<void> complete(const std::vector<std::string>& args) {
    // at(0) relies on cli::ExactArgs(1) having checked the count; with no argument it would throw
    // instead of returning an error.
    className = args.at(0);
    ctx = BREVIK_TRY(factory->ActiveContext());
    // The shared class namespace is not tied to the context's namespace.
    if (ns != kDefaultClassNamespace) {
      BREVIK_CHECK(config::validateAndSetNamespace(ctx, ns, config::KeepEmpty::No));
    }
    return {};
  }

  // The table goes to the command's output; the tree and the skeleton, like the list of known
  // variables when the one asked for is missing, to standard output.
  Result<void> run(std::ostream& out) {
    auto facade = BREVIK_TRY(factory->NewFacade(ctx));
    // The class is fetched before output is looked at, so an unsupported format is reported after
    // a successful fetch, and a failed fetch hides it.
    Json cc = BREVIK_TRY(facade->GetClusterClass(className, ns));
    // Without a variable the output option is not consulted: "explain c1" prints the table even
    // though the flag defaults to the skeleton.
    if (variable.empty()) {
      std::vector<std::string> header(inspect::kExplainTableHeader.begin(),
                                      inspect::kExplainTableHeader.end());
      auto w = output::NewOutputWriterWithOptions(out, std::string(output::TableOutputType),
                                                  {output::WithAutoStringify()}, header);
      for (auto& row : inspect::explainTableRows(cc)) {
        // AddRow takes JSON cells, so the row's cells are converted through the iterator pair.
        w->AddRow(std::vector<Json>(row.begin(), row.end()));
      }
      w->Render();
      return {};
    }
    if (output == "plaintext-tree") {
      auto rows = BREVIK_TRY(inspect::explainTree(cc, variable, std::cout));
      inspect::ConsoleTable t(std::vector<std::string>(inspect::kExplainTreeHeader.begin(),
                                                       inspect::kExplainTreeHeader.end()));
      for (auto& row : rows) t.append(std::move(row));
      // The table is rendered as one string after the last row is in, and flushed because it
      // bypasses the out stream given to run().
      std::cout << t.render() << std::flush;
      return {};
    }
    if (output == "plaintext-yaml-skeleton") {
      auto lines = BREVIK_TRY(inspect::explainSkeleton(cc, variable, std::cout));
      std::string all;
      // A newline ends each line, the last included: "a" and "b" become "a\nb\n", and no lines
      // print nothing.
      for (const auto& line : lines) all += line + "\n";
      std::cout << all << std::flush;
      return {};
    }
    // Reached when a variable is named and output is neither of the two views, for example "-v x
    // -o yaml".
    return fail(fmt::format("unsupported output format: {}", output));
  }
};

}  // namespace

// Each subcommand gets its own options record, so the two namespace flags keep separate values and
// defaults: empty for list, the shared class namespace for explain. The run lambdas own those
// records, which keeps the flag targets alive after this function returns.
std::unique_ptr<cli::Command> NewClassCmd(std::shared_ptr<Factory> factory) {
  auto group = newGroup("class", "Cluster class operations", "");

  auto lo = std::make_shared<ClassListOptions>();

  lo->factory = factory;
  auto list = newCommand("list", "List cluster classes", "", cli::NoArgs());
  list->aliases = {"l", "ls"};
  list->flags().String(&lo->ns, "namespace", "n", "", "Namespace to list cluster classes from.");
  list->flags().Bool(&lo->allNamespaces, "all-namespaces", "A", false,
                     "If present, list the requested object(s) across all namespaces.");
  // The empty default matches neither JSON nor YAML in printRows and so gives a table.
  list->flags().String(&lo->output, "output", "o", "", "Output format (yaml|json|table)");
  list->run = [lo](cli::Command& self, const std::vector<std::string>&) -> Result<void> {
    BREVIK_CHECK(lo->complete());
    return lo->run(self.out());
  };
  group->addCommand(std::move(list));

  auto eo = std::make_shared<ClassExplainOptions>();

  eo->factory = factory;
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

}  // namespace brevik::commands
