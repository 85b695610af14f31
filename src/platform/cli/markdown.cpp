/*
 * Renders a command as one Markdown page and writes such pages for a whole command tree.
 * genMarkdownTree recurses into the children first, then writes the page that genMarkdown returns
 * as one string. Page names come from fileBase both for the files and for the links, so the two
 * must keep using it together.
 */
#include "cli/markdown.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "util/text.hpp"

namespace brevik::cli {
namespace {

std::string fileBase(const Command& c) {
  return text::replaceAll(c.commandPath(), " ", "_");
}

}  // namespace

std::string genMarkdown(Command& cmd, const LinkHandler& link) {
  // Done before the flags are listed, so that the help flag can appear among the options.
  cmd.ensureHelpFlag();
  const std::string name = cmd.commandPath();
  std::string out = "## " + name + "\n\n" + cmd.shortHelp + "\n\n";
  if (!cmd.longHelp.empty()) out += "### Synopsis\n\n" + cmd.longHelp + "\n\n";
  if (cmd.runnable()) out += "```\n" + cmd.useLine() + "\n```\n\n";
  if (!cmd.example.empty()) out += "### Examples\n\n```\n" + cmd.example + "\n```\n\n";
  // A list holding nothing but hidden flags counts as empty; otherwise the page would show a
  // heading over an empty block.
  auto visible = [](const std::vector<const Flag*>& fs) {
    return std::any_of(fs.begin(), fs.end(), [](const Flag* f) { return !f->hidden; });
  };
  if (auto local = cmd.localFlags(); visible(local)) {
    out += "### Options\n\n```\n" + flagUsages(local) + "```\n\n";
  }
  if (auto inherited = cmd.inheritedFlags(); visible(inherited)) {
    out +=
        "### Options inherited from parent commands\n\n```\n" + flagUsages(inherited) + "```\n\n";
  }
  std::string seeAlso;
  if (const Command* parent = cmd.parent()) {
    seeAlso += fmt::format("* [{}]({})\t - {}\n", parent->commandPath(),
                           link(fileBase(*parent) + ".md"), parent->shortHelp);
  }
  for (const Command* child : cmd.commands()) {
    // The same filter as in genMarkdownTree, so a child is linked exactly when that walk writes
    // its page.
    if (!child->isAvailableCommand() || child->isAdditionalHelpTopicCommand()) continue;
    seeAlso += fmt::format("* [{}]({})\t - {}\n", child->commandPath(),
                           link(fileBase(*child) + ".md"), child->shortHelp);
  }
  if (!seeAlso.empty()) out += "### SEE ALSO\n\n" + seeAlso + "\n";
  return out;
}

Result<void> genMarkdownTree(Command& cmd, const std::string& dir, const LinkHandler& link) {
  for (Command* child : cmd.commands()) {
    if (!child->isAvailableCommand() || child->isAdditionalHelpTopicCommand()) continue;
    // The first failure ends the walk; pages written before it stay on disk.
    BREVIK_CHECK(genMarkdownTree(*child, dir, link));
  }
  const std::string path = dir + "/" + fileBase(cmd) + ".md";
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return fail(fmt::format("open {}: {}", path, std::strerror(errno)), ErrorKind::Io);
  f << genMarkdown(cmd, link);
  // Closing flushes the buffer, so a write that fails late, for example on a full disk, shows in
  // the check below.
  f.close();
  if (!f) return fail(fmt::format("write {}: {}", path, std::strerror(errno)), ErrorKind::Io);
  return {};
}

}  // namespace brevik::cli
