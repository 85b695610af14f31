/*
 * Turns the settings of a support-bundle run into one checked configuration, or the first error
 * found. checkCreateInputs merges the sources, then tests the required values, the kubeconfig, the
 * channel, the output folder and the lists, in that order. The channel step also changes the
 * configuration, asking the Terminal for missing passwords and deriving the domain. Errors built
 * by exitAtOnce carry a cause that the create command recognises, upon which it prints the message
 * and ends the process.
 */
#include "commands/supportbundler/checks.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>

namespace brevik::bundle {
namespace {

// The given text stays the message while kExitAtOnce sits beneath it as the cause, so
// is(kExitAtOnce) still finds it.
Error exitAtOnce(std::string text) {
  return Error::withCause(std::move(text), Error::of(kExitAtOnce));
}

// "stat <path>: no such file or directory" when `path` cannot be reached.
Result<void> pathExists(const std::string& path) {
  // stat follows symbolic links and shows that the path can be reached, not that it is readable or
  // of the right kind.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {};
  // errno is read straight after the failed call, before another library call can change it.
  std::string reason = std::strerror(errno);
  // "No such file" becomes "no such file", to fit inside the sentence. The cast is needed because
  // tolower is undefined for negative char values.
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return fail(exitAtOnce(fmt::format("error accessing path {}: stat {}: {}", path, path, reason)));
}

// Plain ASCII ranges, so the result does not depend on the locale as std::isalnum would.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A DNS label of lower-case letters, digits and inner hyphens; upper case allowed on request.
bool isLabel(std::string_view s, bool allowUpper) {
  // Refusing an empty label here is also what makes front() and back() valid below. 63 is the
  // length limit of a DNS label.
  if (s.empty() || s.size() > 63) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              (allowUpper && c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  // Hyphens may stand inside but not at either end: "a-b" passes, "-a" and "a-" fail.
  return isAlnum(s.front()) && isAlnum(s.back());
}

// Checks the name label by label: in deployments.apps the first part may hold capitals, the group
// after the dot may not. So Deployments.apps passes and deployments.Apps fails.
bool isResourceType(std::string_view s) {
  if (s.size() > 253) return false;
  auto dot = s.find('.');
  if (!isLabel(s.substr(0, dot), true)) return false;
  // Without a dot, as in pvc, the first check covered the whole name and the loop is skipped. A
  // trailing dot leaves an empty last label, which isLabel refuses.
  while (dot != std::string_view::npos) {
    s = s.substr(dot + 1);
    dot = s.find('.');
    if (!isLabel(s.substr(0, dot), false)) return false;
  }
  return true;
}

// Applies valid to the items between commas and stops at the first bad one. Empty items are
// skipped, so "" and "a,,b" pass, but blanks are not trimmed: "a, b" fails on " b".
template <class Pred>
Result<void> checkList(std::string_view list, Pred valid, std::string_view flag,
                       std::string_view what) {
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    std::string_view item =
        list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
    if (!item.empty() && !valid(item)) {
      return fail(fmt::format("invalid {} item \"{}\": {}", flag, item, what), ErrorKind::Invalid);
    }
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

}  // namespace

Result<void> checkResourceTypes(std::string_view list) {
  return checkList(list, isResourceType, "--resource-types",
                   "only Kubernetes resource type names, optionally with an API group (for "
                   "example pvc or deployments.apps), are allowed");
}

Result<void> checkNamespaceList(std::string_view list) {
  return checkList(
      list, [](std::string_view s) { return isLabel(s, false); }, "--log-ns",
      "only Kubernetes namespace names (lower-case letters, digits and '-') are allowed");
}

// Digits alone are accepted, so a sign, a blank or an empty value fails. Nine digits give at most
// 999999999, which fits a 32-bit integer.
Result<void> checkEventHours(std::string_view hours) {
  bool digits = !hours.empty() && hours.size() <= 9;
  for (char c : hours) digits = digits && c >= '0' && c <= '9';
  if (digits) return {};
  return fail(fmt::format("invalid {} value \"{}\": a whole number of hours is required",
                          flagName(&BundlerCfg::WindowsEventHoursAgo), hours),
              ErrorKind::Invalid);
}

Result<void> checkBatchSize(int64_t batchSize) {
  if (batchSize >= 1) return {};
  return fail(fmt::format("invalid --batch-size value {}: at least 1 node must be collected at "
                          "a time",
                          batchSize),
              ErrorKind::Invalid);
}

// Prompt and stars go to standard error, keeping standard output free. When input is not a
// terminal, one line is read as it comes, with no terminal settings touched.
Result<std::string> StdTerminal::ReadSecret(std::string_view title) {
  std::cerr << title << ": " << std::flush;
  std::string line;
  if (!::isatty(STDIN_FILENO)) {
    if (!std::getline(std::cin, line)) return fail("no input");
    return line;
  }
  termios old{};
  if (::tcgetattr(STDIN_FILENO, &old) != 0) return fail("cannot read the terminal settings");
  termios raw = old;
  // Without ECHO the typed text stays hidden; without ICANON bytes arrive before Enter is pressed,
  // so the loop has to handle backspace itself.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  // One byte at least and no timer: read blocks until a key arrives.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // TCSAFLUSH discards input not yet read, so keys pressed before this point do not end up in the
  // secret.
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) return fail("cannot set the terminal");
  Result<std::string> result;
  // Leaves by break, never by return, so that the old terminal settings are put back below.
  while (true) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n <= 0 || c == 3 || c == 4) {  // end of input, ^C, ^D
      result = fail("prompt interrupted");
      break;
    }
    if (c == '\n' || c == '\r') {
      result = line;
      break;
    }
    // Terminals send either 127 or 8 for backspace. The star is wiped by stepping back, printing a
    // blank and stepping back again; on an empty line nothing is erased, so the prompt stays
    // intact.
    if (c == 127 || c == 8) {
      if (!line.empty()) {
        line.pop_back();
        std::cerr << "\b \b" << std::flush;
      }
      continue;
    }
    line += c;
    // One star per byte, in step with pop_back, which removes one byte.
    std::cerr << '*' << std::flush;
  }
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  // Enter was not echoed, so the line is ended here.
  std::cerr << '\n';
  return result;
}

namespace {

// The channel's own rules: on guestops the missing passwords are asked for and the SSO domain is
// taken from the user; on ssh the management-server settings are refused.
Result<void> checkChannel(BundlerCfg& cfg, Terminal& terminal) {
  if (cfg.Channel == kChannelGuestOps) {
    if (cfg.Password.empty()) {
      auto pw = terminal.ReadSecret("TOVPassword");
      if (!pw) return fail(exitAtOnce("Unable to get TOV password"));
      cfg.Password = std::move(*pw);
    }
    // Asked for when a Windows user is named; without one the password is not needed.
    if (!cfg.WindowsUserName.empty() && cfg.WindowsPassword.empty()) {
      auto pw = terminal.ReadSecret("WindowsAdminPassword");
      if (!pw) return fail(exitAtOnce("Unable to get Windows password"));
      cfg.WindowsPassword = std::move(*pw);
    }
    auto at = cfg.User.rfind('@');
    if (at == std::string::npos) {
      return fail(
          Error("invalid username format: missing '@' character")
              .wrap(fmt::format("failed to verify TOV admin domain name for user {}", cfg.User)));
    }
    cfg.DomainName = cfg.User.substr(at + 1);
  } else if (cfg.Channel == kChannelSSH) {
    // Settings of the other channel are refused, not silently ignored, so the user learns that
    // they would have had no effect.
    constexpr std::string_view kOnlyGuestOps =
        "parameter is not allowed when --channel is 'ssh'. This parameter is only needed for "
        "'guestops' channel";
    if (cfg.InsecureFlag) return fail(fmt::format("--insecure (-i) {}", kOnlyGuestOps));
    if (!cfg.User.empty()) return fail(fmt::format("--user (-u) {}", kOnlyGuestOps));
    if (!cfg.TovIP.empty()) return fail(fmt::format("--tov (-v) {}", kOnlyGuestOps));
  } else {
    return fail(fmt::format("invalid channel value: {}. Must be '{}' or '{}'", cfg.Channel,
                            kChannelGuestOps, kChannelSSH));
  }
  return {};
}

}  // namespace

// Returns the merged copy with the channel's additions; the sources are not changed.
Result<BundlerCfg> checkCreateInputs(const SettingsSources& sources, Terminal& terminal,
                                     std::ostream& out) {
  BundlerCfg cfg = BREVIK_TRY(mergeSettings(sources));
  if (cfg.ClusterName.empty()) {
    return fail(
        "cluster name is required (provide via --cluster flag, SUPPORT_BUNDLER_CLUSTER "
        "env var, or config file)");
  }
  if (cfg.ClusterNamespace.empty()) {
    return fail(
        "namespace is required (provide via --namespace flag, "
        "SUPPORT_BUNDLER_NAMESPACE env var, or config file)");
  }
  if (cfg.OutputDir.empty()) {
    return fail(
        "output directory is required (provide via --output flag, "
        "SUPPORT_BUNDLER_OUTPUT env var, or config file)");
  }
  // In-cluster runs skip the kubeconfig test altogether, even if a path was given.
  if (cfg.InCluster) {
    out << "Using in-cluster ServiceAccount authentication\n";
  } else {
    if (cfg.KubeConfig.empty()) {
      return fail(
          "kubeconfig is required (provide via --kubeconfig flag, "
          "SUPPORT_BUNDLER_KUBECONFIG env var, config file, or use --in-cluster)");
    }
    out << "Using kubeconfig authentication\n";
    BREVIK_CHECK(pathExists(cfg.KubeConfig));
  }

  // Takes cfg by reference because it fills in passwords and domain, so it must run before cfg is
  // returned. It comes after the required settings, so no password is asked for when one of those
  // is missing.
  BREVIK_CHECK(checkChannel(cfg, terminal));

  BREVIK_CHECK(pathExists(cfg.OutputDir));

  BREVIK_CHECK(checkBatchSize(cfg.BatchSize));
  BREVIK_CHECK(checkResourceTypes(cfg.KubectlCommands));
  BREVIK_CHECK(checkNamespaceList(cfg.AdditionalNsList));
  BREVIK_CHECK(checkEventHours(cfg.WindowsEventHoursAgo));
  return cfg;
}

}  // namespace brevik::bundle
