// Running an external program (kubectl, credential plug-ins) with its output captured.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace brevik::kube {

// What happens to the child's standard error.
enum class StderrMode {
  Merge,    // captured together with standard output, in the order written
  Inherit,  // goes to our own standard error (prompts of interactive plug-ins)
};
// What the child reads.
enum class StdinMode { Null, Inherit };

struct ProcessOptions {
  // Variables added to (or replacing those of) our own environment.
  std::vector<std::pair<std::string, std::string>> env;
  StderrMode stderrMode = StderrMode::Merge;
  StdinMode stdinMode = StdinMode::Null;
};

struct ProcessResult {
  int exitCode = 0;    // the exit status; 128+N when killed by signal N
  std::string output;  // captured standard output (and error, with StderrMode::Merge)
};

// Runs argv[0], searched on $PATH when it has no '/', and waits for it. A program that cannot be
// started fails with `exec: "name": executable file not found in $PATH` (or the errno text); a
// non-zero exit is not an error here: callers look at exitCode.
[[nodiscard]] Result<ProcessResult> runProcess(const std::vector<std::string>& argv,
                                               const ProcessOptions& options = {});

}  // namespace brevik::kube
