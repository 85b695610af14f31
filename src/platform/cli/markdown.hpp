// Markdown documentation of a command tree: one page per available command, named after its
// command path with blanks turned into "_" ("nimbra_cluster_list.md"), linking its parent and its
// subcommands through a link handler.
#pragma once

#include <functional>
#include <string>

#include "cli/command.hpp"
#include "util/error.hpp"

namespace brevik::cli {

using LinkHandler = std::function<std::string(const std::string&)>;

// The page of one command.
std::string genMarkdown(Command& cmd, const LinkHandler& link);

// Writes the pages of `cmd` and every available command below it into `dir` (which must exist).
[[nodiscard]] Result<void> genMarkdownTree(Command& cmd, const std::string& dir,
                                           const LinkHandler& link);

}  // namespace brevik::cli
