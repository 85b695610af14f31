/*
 * Turns a command and its subcommands into reference pages, in roff or in Markdown. pageOf gathers
 * the content for one command into a Page, and genManPage and genManMarkdown write it in their own
 * markup with the sections in the same order. genManTree and genMarkdownPages walk the tree
 * through eachPage and write one file per command. manPageName supplies page titles, file names
 * and cross references, so a change there affects all three.
 */
#include "cli/manpage.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "util/text.hpp"

namespace brevik::cli {
namespace {

// What a page says, whatever it is written in.
struct Page {
  std::string name;  // "cluster-create"
  std::string shortHelp;
  std::string description;
  std::vector<std::string> synopsis;
  // Borrowed pointers: a Page must be used while the command's flags still exist.
  std::vector<const Flag*> options;
  std::vector<const Flag*> inherited;
  std::string example;
  std::vector<std::string> seeAlso;  // page names
};

std::vector<const Flag*> visible(const std::vector<const Flag*>& flags) {
  std::vector<const Flag*> out;
  for (const Flag* f : flags) {
    if (!f->hidden) out.push_back(f);
  }
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

// Leading and trailing empty lines removed, trailing blanks of each line too.
std::string trimLines(std::string_view s) {
  auto lines = text::split(s, "\n");
  // Comes first so that a line of blanks counts as empty, both at the ends and as a paragraph
  // break in roffParagraphs.
  for (auto& l : lines) l = std::string(text::trimRightSpace(l));
  while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return text::join(lines, "\n");
}

// Decides both which children a page refers to and which ones eachPage enters, so a child under
// SEE ALSO also has its page in a tree run.
bool documented(const Command& c) {
  return c.isAvailableCommand() && !c.isAdditionalHelpTopicCommand();
}

Page pageOf(Command& cmd) {
  // Has to run before the flag lists are read below, or a flag it adds would be missing.
  cmd.ensureHelpFlag();
  Page p;
  p.name = manPageName(cmd);
  p.shortHelp = cmd.shortHelp;
  p.description = trimLines(cmd.longHelp.empty() ? cmd.shortHelp : cmd.longHelp);
  // A command that runs by itself and also has subcommands gets both lines; one with neither has
  // an empty synopsis.
  if (cmd.runnable()) p.synopsis.push_back(cmd.useLine());
  if (cmd.hasAvailableSubCommands()) p.synopsis.push_back(cmd.commandPath() + " [command]");
  p.options = visible(cmd.localFlags());
  p.inherited = visible(cmd.inheritedFlags());
  p.example = trimLines(cmd.example);
  if (const Command* parent = cmd.parent()) p.seeAlso.push_back(manPageName(*parent));
  for (const Command* child : cmd.commands()) {
    if (documented(*child)) p.seeAlso.push_back(manPageName(*child));
  }
  return p;
}

// "-n, --namespace=\"\"", "--yes[=false]", "-t, --timeout=30m0s": the flag with its default.
std::string flagTerm(const Flag& f, const std::function<std::string(std::string_view)>& code) {
  // The caller's `code` adds the markup around option names, so both formats share this layout.
  std::string term;
  if (!f.shorthand.empty()) term += code("-" + f.shorthand) + ", ";
  term += code("--" + f.name);
  if (f.type == FlagType::Bool) return term + "[=" + f.defValue + "]";
  if (f.type == FlagType::String) return term + "=" + text::quote(f.defValue);
  return term + "=" + f.defValue;
}

// Text safe in roff: backslashes escaped, no line taken for a request.
std::string roff(std::string_view s) {
  std::string out;
  // The result may be put at the start of an output line, so the first character is treated as
  // standing there.
  bool lineStart = true;
  for (char c : s) {
    // The zero-width \& keeps the character out of the first column: ".nh" becomes "\&.nh" and
    // prints as text.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    lineStart = c == '\n';
  }
  return out;
}

// Running text: an empty line starts a new paragraph.
std::string roffParagraphs(std::string_view s) {
  std::string out;
  for (const auto& line : text::split(s, "\n")) {
    // Each piece ends with a newline, so a request appended after it starts in the first column.
    out += line.empty() ? ".PP\n" : roff(line) + "\n";
  }
  return out;
}

std::string roffFlags(const std::vector<const Flag*>& flags) {
  std::string out;
  for (const Flag* f : flags) {
    // .TP takes the next line as the tag and indents the text after it, hence the newline behind
    // the term.
    out +=
        ".TP\n" + flagTerm(*f, [](std::string_view w) { return "\\fB" + roff(w) + "\\fP"; }) + "\n";
    out += roffParagraphs(trimLines(f->usage));
  }
  return out;
}

std::string markdownFlags(const std::vector<const Flag*>& flags) {
  std::string out;
  for (const Flag* f : flags) {
    // Two blanks keep continuation lines inside the list item.
    std::string usage = text::replaceAll(trimLines(f->usage), "\n", "\n  ");
    out += "- " + flagTerm(*f, [](std::string_view w) { return "`" + std::string(w) + "`"; }) +
           ": " + usage + "\n";
  }
  return out + "\n";
}

std::string upper(std::string_view s) {
  return text::toUpper(s);
}

template <class Visit>
Result<void> eachPage(Command& cmd, const Visit& visit) {
  // A parent is visited before its children. The starting command is not tested with documented,
  // and an undocumented child is skipped with its whole subtree.
  BREVIK_CHECK(visit(cmd));
  for (Command* child : cmd.commands()) {
    if (documented(*child)) BREVIK_CHECK(eachPage(*child, visit));
  }
  return {};
}

Result<void> writeFile(const std::string& path, const std::string& content) {
  // Replaces an existing file. The directory must exist, as ofstream creates none; binary mode
  // keeps "\n" as it is.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return fail(fmt::format("open {}: {}", path, std::strerror(errno)), ErrorKind::Io);
  f << content;
  // Closed before the test, because buffered data may reach the disk only now and fail here.
  f.close();
  if (!f) return fail(fmt::format("write {}: {}", path, std::strerror(errno)), ErrorKind::Io);
  return {};
}

}  // namespace

std::string manPageName(const Command& cmd) {
  return text::replaceAll(cmd.commandPath(), " ", "-");
}

std::string genManPage(Command& cmd, const ManHeader& h) {
  Page p = pageOf(cmd);
  std::string out = fmt::format(".TH \"{}\" \"{}\" \"{}\" \"{}\" \"{}\"\n", upper(p.name),
                                h.section, h.date, h.source, h.title);
  out += ".nh\n.ad l\n";
  out += ".SH NAME\n" + roff(p.name) + " \\- " + roff(p.shortHelp) + "\n";
  out += ".SH SYNOPSIS\n";
  for (size_t i = 0; i < p.synopsis.size(); i++) {
    // Without .br, filling would join the forms into one line.
    if (i > 0) out += ".br\n";
    out += "\\fB" + roff(p.synopsis[i]) + "\\fP\n";
  }
  out += ".SH DESCRIPTION\n" + roffParagraphs(p.description);
  if (!p.options.empty()) out += ".SH OPTIONS\n" + roffFlags(p.options);
  if (!p.inherited.empty()) {
    out += ".SH OPTIONS INHERITED FROM PARENT COMMANDS\n" + roffFlags(p.inherited);
  }
  if (!p.example.empty()) {
    // .nf keeps the example's line breaks. It goes through roff alone, since roffParagraphs would
    // turn empty lines into .PP. trimLines left no newline at the end, hence the one before .fi.
    out += ".SH EXAMPLES\n.PP\n.RS\n.nf\n" + roff(p.example) + "\n.fi\n.RE\n";
  }
  for (const auto& section : h.sections) {
    out += ".SH " + upper(section.title) + "\n";
    if (!section.intro.empty()) out += roffParagraphs(section.intro);
    for (const auto& e : section.entries) {
      out += ".TP\n\\fB" + roff(e.term) + "\\fP\n" + roffParagraphs(e.text);
    }
  }
  std::vector<std::string> refs;
  // These pages share this section, so it is added here; seeAlsoMore entries are taken without
  // one.
  for (const auto& name : p.seeAlso)
    refs.push_back("\\fB" + roff(name) + "\\fP(" + h.section + ")");
  for (const auto& more : h.seeAlsoMore) refs.push_back(roff(more));
  if (!refs.empty()) out += ".SH SEE ALSO\n" + text::join(refs, ", ") + "\n";
  return out;
}

std::string genManMarkdown(Command& cmd, const ManHeader& h) {
  Page p = pageOf(cmd);
  std::string out = "# " + p.name + "(" + h.section + ")\n\n";
  out += "## NAME\n\n" + p.name + " - " + p.shortHelp + "\n\n";
  out += "## SYNOPSIS\n\n```\n" + text::join(p.synopsis, "\n") + "\n```\n\n";
  out += "## DESCRIPTION\n\n" + p.description + "\n\n";
  if (!p.options.empty()) out += "## OPTIONS\n\n" + markdownFlags(p.options);
  if (!p.inherited.empty()) {
    out += "## OPTIONS INHERITED FROM PARENT COMMANDS\n\n" + markdownFlags(p.inherited);
  }
  if (!p.example.empty()) out += "## EXAMPLES\n\n```\n" + p.example + "\n```\n\n";
  for (const auto& section : h.sections) {
    out += "## " + upper(section.title) + "\n\n";
    if (!section.intro.empty()) out += section.intro + "\n\n";
    for (const auto& e : section.entries) {
      out += "- `" + e.term + "`: " + text::replaceAll(e.text, "\n", "\n  ") + "\n";
    }
    if (!section.entries.empty()) out += "\n";
  }
  std::vector<std::string> refs;
  for (const auto& name : p.seeAlso) {
    // The target must match the file name that genMarkdownPages writes into the same directory.
    refs.push_back("[" + name + "(" + h.section + ")](" + name + ".md)");
  }
  for (const auto& more : h.seeAlsoMore) refs.push_back(more);
  if (!refs.empty()) out += "## SEE ALSO\n\n" + text::join(refs, ", ") + "\n";
  return out;
}

Result<void> genManTree(Command& cmd, const ManHeader& header, const std::string& dir) {
  return eachPage(cmd, [&](Command& c) {
    // With section "1", the page of "cluster create" becomes cluster-create.1 in dir.
    return writeFile(dir + "/" + manPageName(c) + "." + header.section, genManPage(c, header));
  });
}

Result<void> genMarkdownPages(Command& cmd, const ManHeader& header, const std::string& dir) {
  return eachPage(cmd, [&](Command& c) {
    return writeFile(dir + "/" + manPageName(c) + ".md", genManMarkdown(c, header));
  });
}

}  // namespace brevik::cli
