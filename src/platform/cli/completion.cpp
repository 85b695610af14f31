/*
 * Generates shell completion scripts from a command tree. For bash, zsh and fish, `nodes` flattens
 * the tree into one record per command, and the generators write these out as lookup tables plus a
 * walk over the typed words that finds the selected command. Subcommands and flag names come from
 * the tables, while values of arguments and flags are fetched by running the program with its
 * hidden completion word. The PowerShell script holds no tables and asks the program for
 * everything. `newCompletionCommand` offers the generators as subcommands that print the script
 * for the root they hang under.
 */
#include "cli/completion.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace brevik::cli {
namespace {

// One completable command: its path below the root ("" for the root), its subcommands and flags.
struct Node {
  std::string path;
  std::vector<std::pair<std::string, std::string>> children;  // name, short help
  std::vector<std::pair<std::string, std::string>> aliasTo;   // word (name or alias), name
  // Borrowed from the commands' flag sets, so a Node is usable only while the tree lives.
  std::vector<const Flag*> flags;
};

// Walks depth first and puts a command before its subcommands. The path leaves out the root's
// name, because the scripts match only the words after the program.
void collect(Command& cmd, const std::string& path, std::vector<Node>& out) {
  // Has to precede `allFlags` below, so that the help flag gets into the tables.
  cmd.ensureHelpFlag();
  Node node{.path = path};
  for (Command* child : cmd.commands()) {
    // Skipping a child here and in the second loop leaves out its whole subtree as well.
    if (!child->isAvailableCommand()) continue;
    node.children.emplace_back(child->name(), child->shortHelp);
    // The name is entered as a word for itself, so one lookup serves both: "list" with alias "ls"
    // gives (list, list) and (ls, list).
    node.aliasTo.emplace_back(child->name(), child->name());
    for (const auto& a : child->aliases) node.aliasTo.emplace_back(a, child->name());
  }
  for (const Flag* f : cmd.allFlags()) {
    if (!f->hidden) node.flags.push_back(f);
  }
  out.push_back(std::move(node));
  // `node` has been moved from by now, so the children are read from the command again.
  for (Command* child : cmd.commands()) {
    if (!child->isAvailableCommand()) continue;
    // Below the root the path is the bare name, such as "node-pool"; one level further it is
    // "node-pool list", with no leading blank.
    collect(*child, path.empty() ? child->name() : path + " " + child->name(), out);
  }
}

std::vector<Node> nodes(Command& root) {
  std::vector<Node> out;
  collect(root, "", out);
  return out;
}

// Makes the display name usable inside shell function names: "my-tool" becomes "my_tool".
std::string funcName(const Command& root) {
  std::string n = root.displayName();
  for (char& c : n) {
    // The cast matters: `isalnum` is undefined for negative values, which a plain char can have
    // for non-ASCII bytes.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
}

// Long and short spellings in one blank-separated string. With `valuedOnly`, flags that may stand
// alone are left out, and the rest are those whose value can be the next word.
std::string flagWords(const Node& n, bool valuedOnly) {
  std::vector<std::string> words;
  for (const Flag* f : n.flags) {
    if (valuedOnly && !f->noOptDefVal.empty()) continue;
    words.push_back("--" + f->name);
    if (!f->shorthand.empty()) words.push_back("-" + f->shorthand);
  }
  return text::join(words, " ");
}

// Names only: aliases are understood by the walk through `aliasTo`, but not offered.
std::string childWords(const Node& n) {
  std::vector<std::string> words;
  for (const auto& [name, help] : n.children) words.push_back(name);
  return text::join(words, " ");
}

// The POSIX-shell helpers shared by the bash and zsh scripts: lookups into the tree and the walk
// that finds the command the words so far select.
std::string shellHelpers(const std::string& fn, const std::vector<Node>& tree) {
  // Each table becomes a function that echoes the entry for its key. An unknown key matches no
  // case and prints nothing, which the callers take as "none".
  std::string s;
  s += fmt::format("__{}_children() {{\n  case \"$1\" in\n", fn);
  for (const auto& n : tree)
    s += fmt::format("    \"{}\") echo \"{}\" ;;\n", n.path, childWords(n));
  s += "  esac\n}\n\n";
  // The key joins path and word with "|", so alias "ls" below "node-pool" produces the case
  // "node-pool|ls" that echoes "list". The root's keys begin with the bar.
  s += fmt::format("__{}_child() {{\n  case \"$1|$2\" in\n", fn);
  for (const auto& n : tree) {
    for (const auto& [word, name] : n.aliasTo) {
      s += fmt::format("    \"{}|{}\") echo \"{}\" ;;\n", n.path, word, name);
    }
  }
  s += "  esac\n}\n\n";
  s += fmt::format("__{}_flags() {{\n  case \"$1\" in\n", fn);
  for (const auto& n : tree)
    s += fmt::format("    \"{}\") echo \"{}\" ;;\n", n.path, flagWords(n, false));
  s += "  esac\n}\n\n";
  // The walk needs this table to tell a flag's value from a subcommand name.
  s += fmt::format("__{}_valued() {{\n  case \"$1\" in\n", fn);
  for (const auto& n : tree)
    s += fmt::format("    \"{}\") echo \"{}\" ;;\n", n.path, flagWords(n, true));
  s += "  esac\n}\n\n";
  // Sets __<fn>_cpath to the command selected by words 1..last-1 and __<fn>_skip to 1 when the
  // word being completed is the value of a flag.
  s += fmt::format(
      "__{0}_walk() {{\n"
      "  local w next skip=0\n"
      "  __{0}_cpath=\"\"\n"
      "  for w in \"$@\"; do\n"
      "    if [[ $skip == 1 ]]; then skip=0; continue; fi\n"
      "    if [[ $w == -* ]]; then\n"
      "      if [[ $w != *=* && \" $(__{0}_valued \"$__{0}_cpath\") \" == *\" $w \"* ]]; then "
      "skip=1; fi\n"
      "      continue\n"
      "    fi\n"
      "    next=\"$(__{0}_child \"$__{0}_cpath\" \"$w\")\"\n"
      "    if [[ -n $next ]]; then __{0}_cpath=\"${{__{0}_cpath:+$__{0}_cpath }}$next\"; fi\n"
      "  done\n"
      "  __{0}_skip=$skip\n"
      "}}\n\n",
      fn);
  // Traced for "node-pool --zone a ls", where --zone takes a value: node-pool becomes the path,
  // --zone sets skip, "a" is passed over, and ls resolves to list, giving "node-pool list" with
  // skip 0. Had the words ended at --zone, skip would still be 1. Words that name no child leave
  // the path alone. The blanks put around the list and the word make sure "-n" does not match
  // inside "--name".
  return s;
}

// Inside fish's single quotes only the backslash and the quote itself need escaping: it's becomes
// 'it\'s'.
std::string fishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::string bashCompletion(Command& root) {
  // Two forms of one name: `fn` goes into function names, while `name` stays as typed, since
  // bash's `complete` must be given the real command word.
  const std::string fn = funcName(root);
  const std::string name = root.displayName();
  auto tree = nodes(root);
  std::string s = fmt::format("# bash completion for {}\n\n", name);
  s += shellHelpers(fn, tree);
  // Values of arguments and flags come from the program itself (the "__complete" protocol); the
  // answer's last line is the directive.
  s += fmt::format(
      "__{0}_dynamic() {{\n"
      "  local cur=\"${{COMP_WORDS[COMP_CWORD]}}\" last directive\n"
      "  local -a lines\n"
      "  mapfile -t lines < <(\"${{COMP_WORDS[0]}}\" __completeNoDesc \"$@\" 2>/dev/null "
      "</dev/null)\n"
      "  ((${{#lines[@]}})) || return\n"
      "  last=\"${{lines[${{#lines[@]}}-1]}}\"\n"
      "  [[ $last == :* ]] || return\n"
      "  directive=${{last#:}}\n"
      "  unset 'lines[${{#lines[@]}}-1]'\n"
      "  if ((directive & 1)); then return; fi\n"
      "  if ((directive & 2)); then compopt -o nospace 2>/dev/null; fi\n"
      "  if ((directive & 4)); then compopt +o default 2>/dev/null; fi\n"
      "  if ((directive & 8)); then\n"
      "    if declare -F _filedir >/dev/null; then\n"
      "      local IFS='|'; _filedir \"${{lines[*]}}\"\n"
      "    else\n"
      "      compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\"))\n"
      "    fi\n"
      "    return\n"
      "  fi\n"
      "  if ((directive & 16)); then\n"
      "    compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- \"$cur\"))\n"
      "    return\n"
      "  fi\n"
      "  local IFS=$'\\n'\n"
      "  COMPREPLY=($(compgen -W \"${{lines[*]}}\" -- \"$cur\"))\n"
      "}}\n\n"
      "_{0}_complete() {{\n"
      "  local cur=\"${{COMP_WORDS[COMP_CWORD]}}\" children\n"
      "  __{0}_walk \"${{COMP_WORDS[@]:1:COMP_CWORD-1}}\"\n"
      "  COMPREPLY=()\n"
      "  if [[ $__{0}_skip == 1 ]]; then\n"
      "    __{0}_dynamic \"${{COMP_WORDS[@]:1:COMP_CWORD}}\"\n"
      "  elif [[ $cur == -* ]]; then\n"
      "    COMPREPLY=($(compgen -W \"$(__{0}_flags \"$__{0}_cpath\")\" -- \"$cur\"))\n"
      "  else\n"
      "    children=\"$(__{0}_children \"$__{0}_cpath\")\"\n"
      "    if [[ -n $children ]]; then\n"
      "      COMPREPLY=($(compgen -W \"$children\" -- \"$cur\"))\n"
      "    else\n"
      "      __{0}_dynamic \"${{COMP_WORDS[@]:1:COMP_CWORD}}\"\n"
      "    fi\n"
      "  fi\n"
      "}}\n\n"
      "complete -o default -F _{0}_complete {1}\n",
      fn, name);
  // In the script, the pending flag value is tested before the leading dash, so a value that
  // starts with "-" is still completed as a value. The program is run only for such values and for
  // commands without subcommands. The walk gets the words before the cursor, whereas the program
  // also gets the current word, because the protocol expects it last. Descriptions are omitted,
  // since `compgen` would offer them as part of the candidate.
  return s;
}

std::string zshCompletion(Command& root) {
  const std::string fn = funcName(root);
  const std::string name = root.displayName();
  auto tree = nodes(root);
  // The "#compdef" tag has to stay on the very first line, where zsh's `compinit` looks for it.
  std::string s = fmt::format("#compdef {}\n# zsh completion for {}\n\n", name, name);
  s += shellHelpers(fn, tree);
  s += fmt::format(
      "__{0}_dynamic() {{\n"
      "  local out directive l v\n"
      "  local -a lines cands\n"
      "  out=\"$(\"${{words[1]}}\" __complete \"$@\" 2>/dev/null </dev/null)\" || return 1\n"
      "  lines=(\"${{(@f)out}}\")\n"
      "  [[ ${{lines[-1]}} == :* ]] || return 1\n"
      "  directive=${{lines[-1]#:}}\n"
      "  lines=(\"${{(@)lines[1,-2]}}\")\n"
      "  (( directive & 1 )) && return 1\n"
      "  if (( directive & 8 )); then _files -g \"*.(${{(j:|:)lines}})\"; return; fi\n"
      "  if (( directive & 16 )); then _files -/; return; fi\n"
      "  for l in \"${{lines[@]}}\"; do\n"
      "    v=\"${{l%%$'\\t'*}}\"\n"
      "    if [[ $l == *$'\\t'* ]]; then cands+=(\"${{v//:/\\\\:}}:${{l#*$'\\t'}}\");\n"
      "    else cands+=(\"${{v//:/\\\\:}}\"); fi\n"
      "  done\n"
      "  if (( ${{#cands}} )); then\n"
      "    if (( directive & 2 )); then _describe 'values' cands -S ''; else _describe 'values' "
      "cands; fi\n"
      "    return\n"
      "  fi\n"
      "  (( directive & 4 )) || _files\n"
      "}}\n\n"
      "_{0}() {{\n"
      "  local cur=\"${{words[CURRENT]}}\"\n"
      "  local -a cands\n"
      "  __{0}_walk \"${{(@)words[2,CURRENT-1]}}\"\n"
      "  if [[ $__{0}_skip == 1 ]]; then __{0}_dynamic \"${{(@)words[2,CURRENT]}}\"; return; fi\n"
      "  if [[ $cur == -* ]]; then\n"
      "    cands=(${{=$(__{0}_flags \"$__{0}_cpath\")}})\n"
      "  else\n"
      "    cands=(${{=$(__{0}_children \"$__{0}_cpath\")}})\n"
      "    if (( ! ${{#cands}} )); then __{0}_dynamic \"${{(@)words[2,CURRENT]}}\"; return; fi\n"
      "  fi\n"
      "  compadd -- \"${{cands[@]}}\"\n"
      "}}\n\n"
      "if [ \"$funcstack[1]\" = \"_{0}\" ]; then\n"
      "  _{0} \"$@\"\n"
      "else\n"
      "  compdef _{0} {1}\n"
      "fi\n",
      fn, name);
  // Zsh arrays count from 1, so words[1] is the program and words[2,CURRENT-1] are the words
  // before the cursor. Colons in values are escaped because `_describe` takes the first plain
  // colon as the start of the description. The closing test covers both ways of loading:
  // autoloaded from a completion directory, the file's body runs as the function itself and must
  // complete at once; sourced, it only registers the function with `compdef`.
  return s;
}

std::string fishCompletion(Command& root) {
  const std::string fn = funcName(root);
  const std::string name = root.displayName();
  auto tree = nodes(root);
  std::string s = fmt::format("# fish completion for {}\n\n", name);
  // Fish has its own syntax and cannot share `shellHelpers`, so the child and valued tables are
  // written again here, with a third one that marks commands having subcommands.
  s += fmt::format("function __{}_child\n  switch \"$argv[1]|$argv[2]\"\n", fn);
  for (const auto& n : tree) {
    for (const auto& [word, target] : n.aliasTo) {
      s += fmt::format("    case {}\n      echo {}\n", fishQuote(n.path + "|" + word), target);
    }
  }
  s += "  end\nend\n\n";
  s += fmt::format("function __{}_valued\n  switch \"$argv[1]\"\n", fn);
  for (const auto& n : tree) {
    auto words = flagWords(n, true);
    // A path without valued flags needs no case: the function then prints nothing and `contains`
    // finds no match.
    if (words.empty()) continue;
    // Splitting yields one list item per flag, which `contains` compares whole.
    s += fmt::format("    case {}\n      string split ' ' -- {}\n", fishQuote(n.path),
                     fishQuote(words));
  }
  s += "  end\nend\n\n";
  // Status 0 means the path has subcommands. The walk uses the opposite to decide that a plain
  // word must be an argument.
  s += fmt::format("function __{}_group\n  switch \"$argv[1]\"\n", fn);
  for (const auto& n : tree) {
    if (!n.children.empty()) s += fmt::format("    case {}\n      return 0\n", fishQuote(n.path));
  }
  s += "  end\n  return 1\nend\n\n";
  // The first function walks the words before the cursor and then answers one of two questions.
  // Given a path, it is true when that command is selected. Given --value, it is true after a flag
  // that waits for its value, or when the word has no leading dash and the command has no
  // subcommands. The second function asks the program; its mask 24 tests bits 8 and 16 together,
  // so both kinds of file answer go to fish's own path completion.
  s += fmt::format(
      "function __{0}_at\n"
      "  set -l words (commandline -opc)\n"
      "  set -e words[1]\n"
      "  set -l cpath ''\n"
      "  set -l skip 0\n"
      "  for w in $words\n"
      "    if test $skip = 1\n"
      "      set skip 0\n"
      "      continue\n"
      "    end\n"
      "    if string match -q -- '-*' $w\n"
      "      if not string match -q -- '*=*' $w; and contains -- $w (__{0}_valued \"$cpath\")\n"
      "        set skip 1\n"
      "      end\n"
      "      continue\n"
      "    end\n"
      "    set -l next (__{0}_child \"$cpath\" $w)\n"
      "    if test -n \"$next\"\n"
      "      set cpath (string trim -- \"$cpath $next\")\n"
      "    end\n"
      "  end\n"
      "  if test \"$argv[1]\" = --value\n"
      "    test $skip = 1; and return 0\n"
      "    string match -q -- '-*' (commandline -ct); and return 1\n"
      "    not __{0}_group \"$cpath\"\n"
      "    return\n"
      "  end\n"
      "  test \"$cpath\" = \"$argv[1]\"\n"
      "end\n\n"
      // Values of arguments and flags come from the program itself ("__complete").
      "function __{0}_dynamic\n"
      "  set -l args (commandline -opc)\n"
      "  set -l prog $args[1]\n"
      "  set -e args[1]\n"
      "  set -l cur (commandline -ct)\n"
      "  set -l out ($prog __complete $args $cur 2>/dev/null </dev/null)\n"
      "  test (count $out) -gt 0; or return\n"
      "  string match -q -- ':*' $out[-1]; or return\n"
      "  set -l directive (string sub -s 2 -- $out[-1])\n"
      "  set -e out[-1]\n"
      "  test (math \"bitand($directive, 1)\") -ne 0; and return\n"
      "  if test (math \"bitand($directive, 24)\") -ne 0\n"
      "    __fish_complete_path $cur\n"
      "    return\n"
      "  end\n"
      "  if test (count $out) -eq 0; and test (math \"bitand($directive, 4)\") -eq 0\n"
      "    __fish_complete_path $cur\n"
      "    return\n"
      "  end\n"
      "  printf '%s\\n' $out\n"
      "end\n\n"
      "complete -c {1} -f\n"
      "complete -c {1} -n '__{0}_at --value' -a '(__{0}_dynamic)'\n",
      fn, name);
  // The "-f" rule written above turns off fish's default file names, so paths appear only when the
  // dynamic function asks for them. The rules below are static, each tied to one command by its
  // condition.
  for (const auto& n : tree) {
    // Quoted twice: the inner quotes keep the path one argument of the test function, the outer
    // ones make the call one argument of "-n". The path "node-pool list" gives '__cluster_at
    // \'node-pool list\'' for a root called cluster.
    const std::string cond = fishQuote("__" + fn + "_at " + fishQuote(n.path));
    for (const auto& [child, help] : n.children) {
      s += fmt::format("complete -c {} -n {} -a {} -d {}\n", name, cond, child, fishQuote(help));
    }
    for (const Flag* f : n.flags) {
      std::string line = fmt::format("complete -c {} -n {} -l {}", name, cond, f->name);
      if (!f->shorthand.empty()) line += " -s " + f->shorthand;
      // "-r" tells fish that the option requires an argument, so the next word is taken as its
      // value.
      if (f->noOptDefVal.empty()) line += " -r";
      // Each rule is a single line of the script, so only the first line of the usage text is
      // used.
      auto firstLine = text::split(f->usage, "\n")[0];
      line += " -d " + fishQuote(firstLine);
      s += line + "\n";
    }
  }
  return s;
}

std::string powershellCompletion(Command& root) {
  // Nothing but the name is read from the tree, so this script stays valid when commands or flags
  // change. Words starting at or after the cursor are dropped before the program is called. Each
  // value gets a trailing blank unless directive bit 2 is set, and one without a description
  // repeats itself as the tooltip, because CompletionResult refuses an empty one.
  const std::string name = root.displayName();
  // PowerShell drops empty native arguments, so the empty word being completed goes as '""'.
  return fmt::format(
      "# powershell completion for {0}\n\n"
      "Register-ArgumentCompleter -Native -CommandName '{0}' -ScriptBlock {{\n"
      "  param($WordToComplete, $CommandAst, $CursorPosition)\n"
      "  $words = @($CommandAst.CommandElements |\n"
      "    Where-Object {{ $_.Extent.StartOffset -lt $CursorPosition }} |\n"
      "    ForEach-Object {{ $_.ToString() }})\n"
      "  $program = $words[0]\n"
      "  $arguments = @($words | Select-Object -Skip 1)\n"
      "  if ($WordToComplete -eq '') {{ $arguments += '\"\"' }}\n"
      "  $out = @(& $program __complete @arguments 2>$null)\n"
      "  if ($out.Count -eq 0 -or -not $out[-1].StartsWith(':')) {{ return }}\n"
      "  $directive = [int]$out[-1].Substring(1)\n"
      "  if ($directive -band 1) {{ return }}\n"
      "  $values = @($out | Select-Object -First ($out.Count - 1))\n"
      "  if ($values.Count -eq 0 -and -not ($directive -band 4)) {{ return $null }}\n"
      "  foreach ($line in $values) {{\n"
      "    $parts = $line -split \"`t\", 2\n"
      "    $value = $parts[0]\n"
      "    $description = if ($parts.Count -gt 1 -and $parts[1]) {{ $parts[1] }} else {{ $value "
      "}}\n"
      "    if ($directive -band 2) {{ $text = $value }} else {{ $text = \"$value \" }}\n"
      "    [System.Management.Automation.CompletionResult]::new($text, $value, "
      "'ParameterValue', $description)\n"
      "  }}\n"
      "}}\n",
      name);
}

std::unique_ptr<Command> newCompletionCommand(std::string_view program) {
  auto completion = std::make_unique<Command>();
  // No `run` is set on this command: it only groups the shells and prints its help.
  completion->use = "completion";
  completion->shortHelp = "Generate the autocompletion script for the specified shell";
  completion->longHelp =
      "Generate the autocompletion script for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.\n";
  completion->hidden = true;
  // One row per listed shell. The "%s" in `howTo` is a plain marker for `text::replaceAll`, not a
  // printf or fmt format.
  struct Shell {
    const char* name;
    const char* howTo;
    std::string (*gen)(Command&);
  };
  static constexpr Shell kShells[] = {
      {"bash",
       "To load completions in your current shell session:\n\n\tsource <(%s completion bash)\n",
       bashCompletion},
      {"zsh",
       "To load completions in your current shell session:\n\n\tsource <(%s completion zsh)\n",
       zshCompletion},
      {"fish",
       "To load completions in your current shell session:\n\n\t%s completion fish | source\n",
       fishCompletion},
  };
  for (const Shell& shell : kShells) {
    auto sub = std::make_unique<Command>();
    sub->use = shell.name;
    sub->shortHelp = fmt::format("Generate the autocompletion script for {}", shell.name);
    // The program's name comes in as a parameter because this command has no parent yet, so
    // `root()` could not supply it.
    sub->longHelp =
        fmt::format("Generate the autocompletion script for the {} shell.\n\n", shell.name) +
        text::replaceAll(shell.howTo, "%s", program);
    sub->args = NoArgs();
    // A plain function pointer, captured by value, so the action does not depend on the loop
    // variable.
    auto gen = shell.gen;
    sub->run = [gen](Command& self, const std::vector<std::string>&) -> Result<void> {
      // The root is looked up when the action runs, so commands added to the tree after this one
      // are included. Writing to `out()` respects a stream set with `setOut`.
      self.out() << gen(self.root());
      return {};
    };
    completion->addCommand(std::move(sub));
  }
  // Listed nowhere, so the completion command's own help stays as it was.
  auto powershell = std::make_unique<Command>();
  powershell->use = "powershell";
  powershell->shortHelp = "Generate the autocompletion script for powershell";
  powershell->longHelp =
      "Generate the autocompletion script for powershell.\n\n"
      "To load completions in your current shell session:\n\n\t" +
      std::string(program) + " completion powershell | Out-String | Invoke-Expression\n";
  powershell->hidden = true;
  powershell->args = NoArgs();
  powershell->run = [](Command& self, const std::vector<std::string>&) -> Result<void> {
    self.out() << powershellCompletion(self.root());
    return {};
  };
  // Ownership passes to `completion`; `powershell` is null from here on.
  completion->addCommand(std::move(powershell));
  return completion;
}

}  // namespace brevik::cli
