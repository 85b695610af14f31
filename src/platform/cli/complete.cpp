/*
 * Answers a shell's request for completions by running the command tree's own lookup and flag
 * parsing on the words typed so far. `complete` splits off the last word, finds the command,
 * decides whether a flag name, a flag's value, a subcommand or an argument is wanted, and filters
 * the result by prefix; `completionAnswer` turns that into protocol text. The other public
 * functions build callbacks that supply values. `bounded` wraps such a callback in a forked child,
 * whose answer comes back through a pipe in the form that `serialize` writes and `deserialize`
 * reads.
 */
#include "cli/complete.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>

#include "util/text.hpp"

namespace brevik::cli {
namespace {

// A value or description must stay on its line of the answer.
std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// Without a tab, `find` gives npos and the whole entry is returned. The view points into the
// argument and must not outlive it.
std::string_view valuePart(std::string_view entry) {
  return entry.substr(0, entry.find('\t'));
}

// A flag with a noOptDefVal may stand alone, so the word after it is not its value. Null gives
// false, so a failed lookup can be passed straight in.
bool takesValue(const Flag* f) {
  return f != nullptr && f->noOptDefVal.empty();
}

// The flag whose value the word after `word` is, when `word` is such a flag.
Flag* flagExpectingValue(const Command& cmd, std::string_view word) {
  if (word.size() < 2 || word[0] != '-' || word.find('=') != std::string_view::npos) {
    return nullptr;
  }
  if (word.starts_with("--")) {
    Flag* f = cmd.lookupFlag(word.substr(2));
    return takesValue(f) ? f : nullptr;
  }
  // "-n" or combined booleans ending in a value flag: "-yAn".
  for (size_t i = 1; i + 1 < word.size(); i++) {
    if (takesValue(cmd.lookupShorthand(word[i]))) return nullptr;  // "-nns": the value is inside
  }
  // No earlier letter takes a value, so the last one decides: after "-yAn" the next word is a
  // value only if n takes one.
  Flag* f = cmd.lookupShorthand(word.back());
  return takesValue(f) ? f : nullptr;
}

Completions flagNames(const Command& cmd, std::string_view toComplete) {
  Completions out{.directive = ShellCompDirectiveNoFileComp};
  // A single "-" can still grow into either form; once "--" is typed no shorthand can match.
  const bool shorthands = !toComplete.starts_with("--");
  auto add = [&](const std::string& word, const Flag* f) {
    std::string desc = text::split(f->usage, "\n")[0];
    out.values.push_back(desc.empty() ? word : word + "\t" + desc);
  };
  auto flags = cmd.allFlags();
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : flags) {
    // `complete` has parsed the earlier words by now, so `changed` marks flags already typed.
    // StringSlice flags stay on offer after their first use.
    if (f->hidden || (f->changed && f->type != FlagType::StringSlice)) continue;
    add("--" + f->name, f);
    if (shorthands && !f->shorthand.empty()) add("-" + f->shorthand, f);
  }
  return out;
}

Completions subcommands(const Command& cmd) {
  Completions out{.directive = ShellCompDirectiveNoFileComp};
  for (const Command* sub : cmd.commands()) {
    if (!sub->isAvailableCommand()) continue;
    out.values.push_back(sub->shortHelp.empty() ? sub->name()
                                                : sub->name() + "\t" + sub->shortHelp);
  }
  return out;
}

// Keeps the values that begin with the word typed, unless the shell filters file names itself.
void keepMatching(Completions& c, std::string_view toComplete) {
  // Here the values are not candidates: `fileNames` puts extensions in them, and "yaml" would be
  // lost when the user has typed "con".
  if (c.directive & (ShellCompDirectiveFilterFileExt | ShellCompDirectiveFilterDirs)) return;
  std::erase_if(c.values,
                [&](const std::string& v) { return !valuePart(v).starts_with(toComplete); });
}

// The directive in decimal, then one value a line: values a and b with directive 4 give
// "4\na\nb\n". `oneLine` keeps a line break inside a value from being read as a second value.
std::string serialize(const Completions& c) {
  std::string out = std::to_string(c.directive) + "\n";
  for (const auto& v : c.values) out += oneLine(v) + "\n";
  return out;
}

Completions deserialize(std::string_view payload) {
  Completions c;
  auto lines = text::split(payload, "\n");
  // Digits only, and at most three of them, so `stoul` can neither throw nor overflow. Any other
  // first line yields a default Completions.
  if (lines.empty() || lines[0].empty() ||
      lines[0].find_first_not_of("0123456789") != std::string::npos || lines[0].size() > 3) {
    return c;
  }
  c.directive = static_cast<unsigned>(std::stoul(lines[0]));
  for (size_t i = 1; i < lines.size(); i++) {
    if (!lines[i].empty()) c.values.push_back(lines[i]);
  }
  return c;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // A signal may interrupt the write before anything was sent; the same bytes are tried again. A
    // short write just moves the view forward.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The child's side of `bounded`: no terminal, nothing on the standard streams, the answer on `fd`.
[[noreturn]] void answerInChild(const CompleteFunc& f, Command& cmd,
                                const std::vector<std::string>& args, std::string_view toComplete,
                                int fd) {
  ::setsid();
  int devnull = ::open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
  }
  // An exception must not unwind into the parent's code that the fork duplicated. It becomes exit
  // status 1, on which `bounded` discards the answer; `_exit` also skips the exit handlers
  // inherited from the parent.
  try {
    writeAll(fd, serialize(f(cmd, args, toComplete)));
  } catch (...) {
    ::_exit(1);
  }
  ::_exit(0);
}

// Reads the child's answer until it closes the pipe or the deadline passes.
bool readUntil(int fd, std::chrono::steady_clock::time_point deadline, std::string& out) {
  char buf[4096];
  for (;;) {
    // Computed anew each round, so a trickle of output or repeated signals cannot stretch the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // End of file, the one successful way out: every copy of the write end is closed, so the
    // answer has ended.
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Completions complete(Command& root, std::vector<std::string> words) {
  std::string toComplete = words.empty() ? "" : words.back();
  if (!words.empty()) words.pop_back();
  auto found = root.find(words);
  if (!found) return {.directive = ShellCompDirectiveError};
  Command& cmd = *found->first;
  std::vector<std::string> rest = std::move(found->second);
  // Must come before the parsing below, or "--help" among the typed words could be an unknown
  // flag.
  cmd.ensureHelpFlag();

  Flag* valueFlag = nullptr;
  std::string valuePrefix;  // "--name=" when the value is typed in the flag's own word
  // After a bare "--" the words are positional, so all three flag branches are skipped.
  const bool flagsEnded = std::find(rest.begin(), rest.end(), "--") != rest.end();
  if (!flagsEnded && toComplete.starts_with("--") && toComplete.find('=') != std::string::npos) {
    // For "--kr=v1", eq is 4: the flag looked up is "kr", the prefix kept is "--kr=" and the word
    // to complete becomes "v1".
    auto eq = toComplete.find('=');
    valueFlag = cmd.lookupFlag(std::string_view(toComplete).substr(2, eq - 2));
    if (!valueFlag) return {.directive = ShellCompDirectiveError};
    valuePrefix = toComplete.substr(0, eq + 1);
    toComplete = toComplete.substr(eq + 1);
  } else if (!flagsEnded && toComplete.starts_with("-")) {
    // Parsed for its effect on `changed`, which `flagNames` reads.
    if (!cmd.parseFlags(rest)) return {.directive = ShellCompDirectiveError};
    Completions c = flagNames(cmd, toComplete);
    keepMatching(c, toComplete);
    return c;
  } else if (!flagsEnded && !rest.empty()) {
    // The flag is taken off because its value is still being typed; left in, it would reach the
    // parser without one.
    if ((valueFlag = flagExpectingValue(cmd, rest.back()))) rest.pop_back();
  }

  auto positional = cmd.parseFlags(rest);
  if (!positional) return {.directive = ShellCompDirectiveError};

  Completions c;
  if (valueFlag) {
    if (valueFlag->complete) c = valueFlag->complete(cmd, *positional, toComplete);
  } else if (cmd.hasAvailableSubCommands() && positional->empty()) {
    // Subcommands are offered only before the first positional word; after it, `completeArgs` is
    // asked.
    c = subcommands(cmd);
  } else if (cmd.completeArgs) {
    c = cmd.completeArgs(cmd, *positional, toComplete);
  }
  // Filter first, then restore the prefix: `toComplete` no longer holds "--name=", so prefixed
  // values would not match it.
  keepMatching(c, toComplete);
  if (!valuePrefix.empty()) {
    for (auto& v : c.values) v = valuePrefix + v;
  }
  return c;
}

std::string completionAnswer(Command& root, std::vector<std::string> words,
                             CompletionDescriptions descriptions) {
  Completions c = complete(root, std::move(words));
  std::string out;
  for (const auto& v : c.values) {
    std::string line = oneLine(v);
    if (descriptions == CompletionDescriptions::Omit) line = std::string(valuePart(line));
    out += line + "\n";
  }
  return out + ":" + std::to_string(c.directive) + "\n";
}

CompleteFunc fixedValues(std::vector<std::string> values, ListValues list) {
  return [values = std::move(values), list](Command&, const std::vector<std::string>&,
                                            std::string_view toComplete) {
    Completions c{.directive = ShellCompDirectiveNoFileComp};
    std::string head;  // the items before the one being typed, with their commas
    if (list == ListValues::CommaSeparated) {
      if (auto comma = toComplete.rfind(','); comma != std::string_view::npos) {
        // For "a,b,c" the head is "a,b,". Each value gets it in front, so the prefix filter in
        // `complete` can compare against the whole typed word.
        head = std::string(toComplete.substr(0, comma + 1));
      }
      c.directive |= ShellCompDirectiveNoSpace;
    }
    for (const auto& v : values) c.values.push_back(head + v);
    return c;
  };
}

CompleteFunc fileNames(std::vector<std::string> extensions) {
  return [extensions = std::move(extensions)](Command&, const std::vector<std::string>&,
                                              std::string_view) {
    if (extensions.empty()) return Completions{.directive = ShellCompDirectiveDefault};
    return Completions{.values = extensions, .directive = ShellCompDirectiveFilterFileExt};
  };
}

CompleteFunc directoryNames() {
  return [](Command&, const std::vector<std::string>&, std::string_view) {
    return Completions{.directive = ShellCompDirectiveFilterDirs};
  };
}

CompleteFunc bounded(CompleteFunc f, std::chrono::milliseconds limit) {
  return [f = std::move(f), limit](Command& cmd, const std::vector<std::string>& args,
                                   std::string_view toComplete) -> Completions {
    const Completions nothing{.directive = ShellCompDirectiveNoFileComp};
    // Taken before the fork, so starting the child counts against the limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The fork copies unwritten buffers; emptied here, they cannot be written a second time by the
    // child.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    int fds[2];
    // Close-on-exec keeps programs started by the callback from holding the write end open and
    // delaying end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return nothing;
    pid_t pid = ::fork();
    if (pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return nothing;
    }
    if (pid == 0) {
      ::close(fds[0]);
      answerInChild(f, cmd, args, toComplete, fds[1]);
    }
    ::close(fds[1]);
    // The parent's own write end has to be closed before reading, or end of file would never
    // arrive.
    std::string payload;
    bool complete = readUntil(fds[0], deadline, payload);
    ::close(fds[0]);
    if (!complete) {
      ::kill(-pid, SIGKILL);  // the child's session: whatever it started too
      ::kill(pid, SIGKILL);   // in case it was stopped before it made its session
    }
    int status = 0;
    // Reaps the child in both outcomes, killed or finished, so no zombie is left.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return nothing;
    return deserialize(payload);
  };
}

}  // namespace brevik::cli
