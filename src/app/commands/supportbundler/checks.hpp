// The input checks of `support-bundler create`, run before anything is contacted: required
// settings, the kubeconfig, the channel's own rules (prompts on guestops), the output folder,
// then the values that end up inside commands run on the nodes.
//
//   StdTerminal term;
//   BundlerCfg cfg = BREVIK_TRY(checkCreateInputs(sources, term, std::cout));
//
// Failures that end the process at once (a missing path, a failed prompt) carry the sentinel
// kExitAtOnce: the caller prints their text behind the local date and time and exits with 1.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "commands/supportbundler/settings.hpp"
#include "util/error.hpp"

namespace brevik::bundle {

// Marks an error that ends the process at once with status 1.
inline constexpr Sentinel kExitAtOnce{"exit at once"};

// Where masked prompts read from.
class Terminal {
 public:
  virtual ~Terminal() = default;
  // Shows `title` and reads one line without echoing it (each typed character shows as "*").
  [[nodiscard]] virtual Result<std::string> ReadSecret(std::string_view title) = 0;
};

// The process's terminal (standard input; the prompt goes to standard error). When standard
// input is not a terminal one line is read from it as it is.
class StdTerminal : public Terminal {
 public:
  [[nodiscard]] Result<std::string> ReadSecret(std::string_view title) override;
};

// The value checks for text that reaches remote commands. Each returns an error naming the
// offending item:
//  - a comma-separated list of Kubernetes resource types: each item a resource name (letters,
//    digits, "-"), optionally followed by "." and an API group (a DNS subdomain); empty items
//    are allowed and skipped by the node scripts;
//  - a comma-separated list of namespace names (DNS labels); empty items allowed;
//  - a whole number of hours (decimal digits only, at most 9);
//  - a batch size of at least 1.
[[nodiscard]] Result<void> checkResourceTypes(std::string_view list);
[[nodiscard]] Result<void> checkNamespaceList(std::string_view list);
[[nodiscard]] Result<void> checkEventHours(std::string_view hours);
[[nodiscard]] Result<void> checkBatchSize(int64_t batchSize);

// The merged and checked configuration of one run, in this order:
//  1. merge the settings (decoding and file errors as they are);
//  2. cluster, namespace and output are required;
//  3. with in-cluster, print "Using in-cluster ServiceAccount authentication"; otherwise the
//     kubeconfig is required, "Using kubeconfig authentication" is printed and the file must
//     exist (kExitAtOnce "error accessing path <path>: <cause>");
//  4. guestops (or empty): prompt for the passwords that are missing, derive DomainName from
//     User; ssh: --insecure, --user and --tov are refused; any other channel is refused;
//  5. the output folder must exist (kExitAtOnce);
//  6. batch size, resource types, log namespaces and event hours (see above).
// `out` receives the lines printed on standard output.
[[nodiscard]] Result<BundlerCfg> checkCreateInputs(const SettingsSources& sources,
                                                   Terminal& terminal, std::ostream& out);

}  // namespace brevik::bundle
