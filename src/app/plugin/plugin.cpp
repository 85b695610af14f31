/*
 * Turns a descriptor into a runnable command tree and renders that tree as the host presents it.
 * NewPlugin validates the descriptor, stores it in the plug-in and builds the root around it;
 * AddCommands then extends the tree, and Execute spreads the target annotation before it
 * dispatches. The utility commands hold a raw pointer or reference to the plug-in that owns them
 * and read its descriptor and Cmd only when they run. pluginInfo and generateDocs work on copies,
 * so neither changes the descriptor or the live tree.
 */
#include "plugin/plugin.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/completion.hpp"
#include "cli/markdown.hpp"
#include "lint/lint.hpp"
#include "plugin/help.hpp"
#include "util/text.hpp"
#include "version/version.hpp"

namespace brevik::plugin {
namespace {

constexpr std::string_view kDefaultDocsDir = "docs/cli/commands";

// The command reached from `root` by the words of `path` (matched against names).
cli::Command* findByPath(const cli::Command& root, std::string_view path) {
  // An empty path has no words and gives the root itself, which is how a command-map entry for the
  // whole plug-in resolves. If siblings share a name, the last one wins.
  const cli::Command* cur = &root;
  for (const auto& word : text::fields(path)) {
    const cli::Command* next = nullptr;
    for (const cli::Command* child : cur->commands()) {
      if (child->name() == word) next = child;
    }
    if (!next) return nullptr;
    cur = next;
  }
  // The cast lets generateDocs attach commands to nodes of its own copy; pluginInfo keeps the
  // result const because it searches the live tree.
  return const_cast<cli::Command*>(cur);
}

std::unique_ptr<cli::Command> simpleCommand(std::string use, std::string shortHelp,
                                            cli::RunFunc run) {
  auto c = std::make_unique<cli::Command>();
  c->use = std::move(use);
  c->shortHelp = std::move(shortHelp);
  c->hidden = true;
  c->run = std::move(run);
  return c;
}

std::unique_ptr<cli::Command> newDocsCommand(const Plugin& plugin) {
  struct Opts {
    std::string dir;
  };
  // The flag writes into opts->dir when the arguments are parsed, long after this function has
  // returned. The run function's share of the pointer keeps that target alive.
  auto opts = std::make_shared<Opts>();
  auto c = simpleCommand(
      "generate-docs", "Generate CLI documentation for all subcommands",
      [opts, &plugin](cli::Command&, const std::vector<std::string>&) -> Result<void> {
        // Cmd is read here, at run time, because NewPlugin sets it only after this command has
        // been built.
        return generateDocs(plugin.descriptor(), *plugin.Cmd, opts->dir);
      });
  c->flags().String(&opts->dir, "docs-dir", "d", std::string(kDefaultDocsDir),
                    "destination for docs output");
  return c;
}

}  // namespace

void propagateTargetAnnotation(cli::Command& cmd) {
  auto it = cmd.annotations.find(kTargetAnnotation);
  for (cli::Command* child : cmd.commands()) {
    // A child's own value wins over the inherited one, and that value is what its descendants
    // receive. It is filled in before the recursion, so one pass carries a root value to the
    // deepest command.
    if (it != cmd.annotations.end() && !child->annotations.contains(kTargetAnnotation)) {
      child->annotations.emplace(std::string(kTargetAnnotation), it->second);
    }
    // Descends even when this command has no target, since a command further down may have one to
    // hand on.
    propagateTargetAnnotation(*child);
  }
}

Json pluginInfo(const PluginDescriptor& d, const cli::Command& root) {
  PluginDescriptor completed = d;
  for (auto& entry : completed.CommandMap) {
    // An empty source path stands for the whole plug-in; such an entry is left as the descriptor
    // gives it.
    if (entry.SourceCommandPath.empty()) continue;
    const cli::Command* source = findByPath(root, entry.SourceCommandPath);
    if (!source) continue;
    // Only blanks are filled, so aliases and a description written in the descriptor take
    // precedence over those of the command.
    if (entry.Aliases.empty()) entry.Aliases = source->aliases;
    if (entry.Description.empty()) entry.Description = source->shortHelp;
  }
  Json j = descriptorJson(completed);
  j["pluginRuntimeVersion"] = std::string(version::runtimeVersion());
  j["binaryArch"] = std::string(version::binaryArch());
  return j;
}

Result<void> generateDocs(const PluginDescriptor& d, const cli::Command& root, std::string dir) {
  if (dir.empty()) dir = kDefaultDocsDir;
  const std::string dirError = fmt::format(
      "error reading docs output directory '{}', make sure directory exists or provide docs "
      "output directory as input value to '--docs-dir' flag",
      dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return fail(
        Error(fmt::format("stat {}: {}", dir, std::strerror(errno)), ErrorKind::Io).wrap(dirError));
  }
  // stat succeeds on a plain file too, so the directory test is a separate step.
  if (!S_ISDIR(st.st_mode)) return fail(dirError, ErrorKind::Invalid);

  auto docRoot = std::make_unique<cli::Command>();
  docRoot->use = "nimbra";
  docRoot->shortHelp = "The main NIMBRA CLI";
  // Works on a clone, because the annotation and the hidden mark are changed below while the
  // caller's tree is const.
  cli::Command& pluginRoot = docRoot->addCommand(root.clone());
  // The copy sits below "nimbra" now: its own name, not the display name, is its path word.
  pluginRoot.annotations.erase(std::string(cli::kCommandDisplayNameAnnotation));

  auto entries = d.CommandMap;
  // Descending order places a longer path before its own prefix ("cluster list" before "cluster")
  // and an empty source path after the others. Entries with equal sources keep the descriptor's
  // order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.SourceCommandPath > b.SourceCommandPath;
  });
  for (const auto& entry : entries) {
    const cli::Command* source = findByPath(pluginRoot, entry.SourceCommandPath);
    if (!source) continue;
    auto copy = source->clone();
    auto words = text::fields(entry.DestinationCommandPath);
    if (words.empty()) continue;
    cli::Command* parent = docRoot.get();
    // Walks to the parent of the destination and creates what is missing: for "cluster node list"
    // it finds or adds "cluster" and "node", and the copy becomes "list". Entries that share a
    // prefix share these fillers.
    for (size_t i = 0; i + 1 < words.size(); i++) {
      cli::Command* next = findByPath(*parent, words[i]);
      if (!next) {
        auto filler = std::make_unique<cli::Command>();
        filler->use = words[i];
        next = &parent->addCommand(std::move(filler));
      }
      parent = next;
    }
    // The source may be hidden in the plug-in's own tree; its page at the destination must still
    // appear.
    copy->hidden = false;
    copy->annotations.erase(std::string(cli::kCommandDisplayNameAnnotation));
    if (!entry.Description.empty()) copy->shortHelp = entry.Description;
    if (!entry.Aliases.empty()) {
      // With aliases in the entry, the list is rebuilt with the destination's last word in front;
      // without them the clone keeps the source's aliases.
      copy->aliases = {words.back()};
      copy->aliases.insert(copy->aliases.end(), entry.Aliases.begin(), entry.Aliases.end());
    }
    copy->use = words.back();
    parent->addCommand(std::move(copy));
    // The whole plug-in is now shown at the destination, so its copy under its own name is hidden.
    if (entry.SourceCommandPath.empty()) pluginRoot.hidden = true;
  }

  auto link = [](const std::string& target) {
    // Prefixes link targets that lack the host name: "cluster_list.md" becomes
    // "nimbra_cluster_list.md", while "nimbra_cluster.md" is unchanged.
    return target.starts_with("nimbra") ? target : "nimbra_" + target;
  };
  if (auto r = cli::genMarkdownTree(*docRoot, dir, link); !r) {
    return fail(Error::withCause(
        fmt::format("error generating docs {}", text::quote(r.error().message())), r.error()));
  }
  return {};
}

Result<std::unique_ptr<Plugin>> NewPlugin(PluginDescriptor descriptor) {
  // Defaults come first, so validation judges the completed descriptor.
  ApplyDefaultConfig(descriptor);
  if (auto ok = ValidatePlugin(descriptor); !ok) {
    return fail(ok.error().wrap("invalid PluginDescriptor specified"));
  }
  auto p = std::unique_ptr<Plugin>(new Plugin());
  p->descriptor_ = std::move(descriptor);
  // Refers to the stored descriptor, as the parameter has just been moved from.
  const PluginDescriptor& d = p->descriptor_;

  auto root = std::make_unique<cli::Command>();
  root->use = d.Name;
  root->shortHelp = d.Description;
  root->aliases = d.Aliases;
  std::string displayName = d.Name;
  for (const auto& entry : d.CommandMap) {
    // An entry without a source path maps the whole plug-in, so its destination becomes the
    // display name. If there are several, the last one counts.
    if (entry.SourceCommandPath.empty()) displayName = entry.DestinationCommandPath;
  }
  root->annotations.emplace(std::string(cli::kCommandDisplayNameAnnotation), displayName);
  root->usageFunc = usageText;
  root->helpFunc = printHelp;

  // The raw pointer stays valid when the unique_ptr is returned, since the Plugin object itself
  // does not move. The commands that capture it belong to root_, so the plug-in owns them.
  Plugin* self = p.get();
  root->addCommand(
      simpleCommand("describe", "Describes the plugin",
                    [self](cli::Command& c, const std::vector<std::string>&) -> Result<void> {
                      c.out() << self->descriptor().Description << "\n";
                      return {};
                    }));
  root->addCommand(
      simpleCommand("version", "Version the plugin",
                    [self](cli::Command& c, const std::vector<std::string>&) -> Result<void> {
                      c.out() << self->descriptor().Version << "\n";
                      return {};
                    }));
  root->addCommand(
      simpleCommand("info", "Plugin info",
                    [self](cli::Command& c, const std::vector<std::string>&) -> Result<void> {
                      c.out() << pluginInfo(self->descriptor(), *self->Cmd).dump() << "\n";
                      return {};
                    }));
  root->addCommand(cli::newCompletionCommand(displayName));

  root->addCommand(lint::NewLintCommand());
  root->addCommand(newDocsCommand(*p));
  auto postInstall =
      simpleCommand("post-install", "Run post install configuration for a plugin",
                    [self](cli::Command&, const std::vector<std::string>&) -> Result<void> {
                      return self->descriptor().PostInstallHook();
                    });
  postInstall->longHelp = postInstall->shortHelp;
  postInstall->silenceUsage = true;
  root->addCommand(std::move(postInstall));

  // Binds the flag to a member of the heap object, whose address stays the same for as long as the
  // plug-in lives.
  root->persistentFlags().Int(&p->verbose_, "verbose", "", 0,
                              "Sets the log level between 0 to 9 for this command invocation.");
  // Cmd is a plain view of the root that root_ owns; it must be taken after the move, when root_
  // holds the tree.
  p->root_ = std::move(root);
  p->Cmd = p->root_.get();
  return p;
}

// Ownership of each command passes to the root, and the vector is left holding empty pointers.
void Plugin::AddCommands(std::vector<std::unique_ptr<cli::Command>> commands) {
  for (auto& c : commands) root_->addCommand(std::move(c));
}

Result<void> Plugin::Execute(const std::vector<std::string>& args) {
  // Done here and not in NewPlugin, so that commands added through AddCommands are reached as
  // well. Repeating it on a later call overwrites nothing.
  propagateTargetAnnotation(*root_);
  return root_->execute(args);
}

}  // namespace brevik::plugin
