/*
 * Reads from the environment how the host started the plug-in and turns a command's place in the
 * plug-in tree into the words typed. GetInvocationContext takes the snapshot; mappedUsageLine
 * finds the source command from the root down, then climbs from the given command until it meets
 * it. Nothing is cached, so a changed variable shows on the next call.
 */
#include "plugin/invocation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "util/text.hpp"

namespace brevik::plugin {
namespace {

// Unset and empty variables both come back as an empty string; a std::string must not be built
// from the null that getenv returns.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string InvocationContext::CLIInvocationString() const {
  std::vector<std::string> parts;
  if (!text::trimSpace(invokedGroup).empty()) parts.push_back(invokedGroup);
  if (!text::trimSpace(invokedCommand).empty()) parts.push_back(invokedCommand);
  return text::join(parts, " ");
}

std::optional<InvocationContext> GetInvocationContext() {
  InvocationContext ctx{env("NIMBRA_CLI_INVOKED_GROUP"), env("NIMBRA_CLI_INVOKED_COMMAND"),
                        env("NIMBRA_CLI_COMMAND_MAPPED_FROM")};
  if (ctx.invokedGroup.empty() && ctx.invokedCommand.empty()) return std::nullopt;
  return ctx;
}

Result<MappedUsage> mappedUsageLine(const InvocationContext& ctx, const cli::Command& cmd) {
  const std::string invocation = ctx.CLIInvocationString();
  const cli::Command* source = &cmd.root();
  for (const auto& word : text::fields(ctx.sourceCommandPath)) {
    const cli::Command* next = nullptr;
    for (const cli::Command* child : source->commands()) {
      if (child->name() == word) next = child;
    }
    // An unknown word leaves source null. The climb below then stops at the root, which differs
    // from null, and the function fails.
    source = next;
    if (!source) break;
  }
  std::vector<std::string> names;
  const cli::Command* c = &cmd;
  while (c != source && c->parent()) {
    names.push_back(c->name());
    c = c->parent();
  }
  if (c != source) {
    return fail(fmt::format("fail to locate mapped command path '{}'", ctx.sourceCommandPath));
  }
  // The climb collects the leaf first: for source a and command a b c, names is {c, b} and becomes
  // {b, c}.
  std::reverse(names.begin(), names.end());
  if (names.empty()) {
    // Puts the invocation in place of the command's name and keeps the arguments: use "list
    // [flags]" invoked as "cluster ls" gives "cluster ls [flags]".
    return MappedUsage{invocation + cmd.use.substr(cmd.name().size()), true};
  }
  if (cmd.use.starts_with(names.back())) names.back() = cmd.use;
  return MappedUsage{invocation + " " + text::join(names, " "), false};
}

}  // namespace brevik::plugin
