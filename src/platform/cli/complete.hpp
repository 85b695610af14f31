// The shell-completion protocol of the command framework. Completion scripts run the program with
// the hidden word "__complete" (or "__completeNoDesc") in front of the words typed so far, the
// last one being the word to complete (empty after a blank):
//
//   $ cluster __complete upgrade wc1 --kr ""
//   v1.33.10---build.1
//   v1.34.0---build.2
//   :4
//
// One value a line, "value<TAB>description" unless descriptions are omitted, then ":" and the
// directive (ShellCompDirective bits). Subcommands and flag names come from the tree; the values
// of positional arguments and of flags from the command's `completeArgs` and the flag's
// `complete` functions. Nothing is ever written to standard error.
//
// Functions that ask a server run through `bounded`, in a child process without a terminal, so a
// slow or hanging look-up, or one that would prompt, ends with nothing offered.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

namespace brevik::cli {

inline constexpr std::string_view kCompleteCommand = "__complete";
inline constexpr std::string_view kCompleteNoDescCommand = "__completeNoDesc";

enum class CompletionDescriptions { Include, Omit };

// What the tree below `root` offers for `words` (the last one being completed).
[[nodiscard]] Completions complete(Command& root, std::vector<std::string> words);

// The protocol's answer for `words`: the value lines and the directive line.
[[nodiscard]] std::string completionAnswer(Command& root, std::vector<std::string> words,
                                           CompletionDescriptions descriptions);

// Completion functions for common cases.
enum class ListValues { No, CommaSeparated };
// The given values ("value" or "value\tdescription"); with CommaSeparated, the word is a comma
// separated list and the values complete its last item.
[[nodiscard]] CompleteFunc fixedValues(std::vector<std::string> values,
                                       ListValues list = ListValues::No);
// File names with one of the extensions ("yaml", "yml"); no extension: any file.
[[nodiscard]] CompleteFunc fileNames(std::vector<std::string> extensions = {});
// Directory names.
[[nodiscard]] CompleteFunc directoryNames();

// Runs `f` in a child process in a session of its own, with standard input, output and error on
// /dev/null, and takes its answer when it comes within `limit`. A child that fails, crashes or
// overruns (it is killed with everything it started) offers nothing and no file names.
[[nodiscard]] CompleteFunc bounded(CompleteFunc f, std::chrono::milliseconds limit);

}  // namespace brevik::cli
