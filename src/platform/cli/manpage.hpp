// Manual pages of a command tree, one per available command ("cluster-node-pool-list.1"), and
// the same pages in Markdown, both written from one model of the page so they never differ:
// NAME, SYNOPSIS, DESCRIPTION, OPTIONS (with their defaults), OPTIONS INHERITED FROM PARENT
// COMMANDS, EXAMPLES when the command has them, the sections the program adds (ENVIRONMENT,
// FILES) and SEE ALSO.
//
//   cli::ManHeader h{.title = "Cluster Manual", .source = "cluster v3.8.0", .date = "2026-12-18"};
//   h.sections = {{"ENVIRONMENT", {{"NIMBRA_CONFIG", "The CLI configuration file."}}}};
//   BREVIK_CHECK(cli::genManTree(root, h, "build/man"));
//   BREVIK_CHECK(cli::genMarkdownPages(root, h, "docs/commands"));
#pragma once

#include <string>
#include <vector>

#include "cli/command.hpp"
#include "util/error.hpp"

namespace brevik::cli {

// One entry of a section: a term ("NIMBRA_CONFIG", "~/.config/nimbra/config.yaml") and its text.
struct ManEntry {
  std::string term;
  std::string text;
};

// A section the program adds to every page: an introduction and entries.
struct ManSection {
  std::string title;
  std::vector<ManEntry> entries;
  std::string intro;
};

struct ManHeader {
  std::string title = "User Commands";  // the manual's name, centred in the page header
  std::string source;                   // "cluster v3.8.0"
  std::string date;                     // any text; empty leaves it out
  std::string section = "1";
  std::vector<ManSection> sections;      // after EXAMPLES, in this order
  std::vector<std::string> seeAlsoMore;  // more "name(section)" references for every page
};

// "cluster-node-pool-list": the command path with its blanks turned into hyphens.
std::string manPageName(const Command& cmd);

// The page of one command in roff (man(7)) and in Markdown.
std::string genManPage(Command& cmd, const ManHeader& header);
std::string genManMarkdown(Command& cmd, const ManHeader& header);

// Writes the page of `cmd` and of every available command below it into `dir` (which must exist)
// as "<name>.<section>" / "<name>.md".
[[nodiscard]] Result<void> genManTree(Command& cmd, const ManHeader& header,
                                      const std::string& dir);
[[nodiscard]] Result<void> genMarkdownPages(Command& cmd, const ManHeader& header,
                                            const std::string& dir);

}  // namespace brevik::cli
