/*
 * Obtains Kubernetes credentials by running an external exec plug-in and keeps them in a
 * process-wide cache. ExecConfig::fromJson checks the configuration, and the ExecProvider
 * constructor turns it into a cache key. credential() answers from the cache while the entry is
 * valid; otherwise it runs the command, has parseExecCredential check its output and stores the
 * result. One mutex covers both the cache and the plug-in run, so lookups and invalidate() wait
 * while a plug-in is running.
 */
#include "kube/exec.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>

#include "kube/objects.hpp"
#include "kube/process.hpp"
#include "util/text.hpp"
#include "util/timestamp.hpp"

namespace brevik::kube {
namespace {

constexpr std::string_view kV1 = "client.authentication.k8s.io/v1";
constexpr std::string_view kV1beta1 = "client.authentication.k8s.io/v1beta1";

// Process-wide cache: credentials live in memory only.
struct Cache {
  // Guards entries and is held for the whole of credential(), not just for the map access.
  std::mutex mu;
  std::map<std::string, ExecCredential> entries;
};
Cache& cache() {
  static Cache c;
  return c;
}

// Returns nullopt for text it cannot read. A missing zone counts as UTC.
std::optional<std::chrono::system_clock::time_point> parseRfc3339(const std::string& s) {
  std::tm tm{};
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return std::nullopt;
  while (*rest == '.' || (*rest >= '0' && *rest <= '9')) ++rest;  // fraction ignored
  long offset = 0;
  if (*rest == '+' || *rest == '-') {
    int hh = 0, mm = 0;
    if (std::sscanf(rest + 1, "%d:%d", &hh, &mm) != 2) return std::nullopt;
    // The sign applies to hours and minutes alike: "+02:00" gives 7200 and "-03:30" gives -12600.
    offset = (hh * 3600L + mm * 60L) * (*rest == '-' ? -1 : 1);
  } else if (*rest != 'Z' && *rest != '\0') {
    return std::nullopt;
  }
  // timegm reads the fields as UTC whatever the local time zone, and subtracting the offset then
  // gives the real instant: 12:00:00+02:00 becomes 10:00:00 UTC.
  time_t t = timegm(&tm) - offset;
  // An expiry the clock cannot hold is as good as never (or always) reached.
  auto when = toSystemTime(std::chrono::sys_seconds(std::chrono::seconds(t)));
  if (!when) {
    return t > 0 ? std::chrono::system_clock::time_point::max()
                 : std::chrono::system_clock::time_point::min();
  }
  return when;
}

}  // namespace

// Absent args or env stay empty. clusterInfo is not filled here; it has to be set before the
// ExecProvider is built, because the constructor computes the key from it.
Result<ExecConfig> ExecConfig::fromJson(const Json& exec) {
  ExecConfig c;
  try {
    c.apiVersion = textField(exec, "apiVersion");
    c.command = textField(exec, "command");
    if (auto it = exec.find("args"); it != exec.end() && it->is_array()) {
      // An argument that is not a string throws here and is reported as an invalid configuration
      // by the catch below.
      for (const auto& a : *it) c.args.push_back(a.get<std::string>());
    }
    if (auto it = exec.find("env"); it != exec.end() && it->is_array()) {
      for (const auto& e : *it) c.env.emplace_back(textField(e, "name"), textField(e, "value"));
    }
    c.installHint = textField(exec, "installHint");
    c.provideClusterInfo = boolField(exec, "provideClusterInfo", false);
    c.interactiveMode = textField(exec, "interactiveMode");
  } catch (const Json::exception& e) {
    return fail(fmt::format("invalid exec configuration: {}", e.what()), ErrorKind::Invalid);
  }
  if (c.command.empty()) return fail("exec plugin: command is empty", ErrorKind::Invalid);
  if (c.apiVersion != kV1 && c.apiVersion != kV1beta1) {
    return fail(fmt::format("exec plugin: invalid apiVersion {}", text::quote(c.apiVersion)),
                ErrorKind::Invalid);
  }
  return c;
}

Result<ExecCredential> parseExecCredential(std::string_view output,
                                           std::string_view expectedApiVersion) {
  Json doc;
  try {
    doc = Json::parse(output.begin(), output.end());
  } catch (const Json::exception&) {
    return fail("exec plugin: decoding stdout: the output is not an ExecCredential JSON object",
                ErrorKind::Invalid);
  }
  // Fields of the wrong type read as absent.
  auto textOf = [](const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (!doc.is_object() || textOf(doc, "kind") != "ExecCredential") {
    return fail("exec plugin: decoding stdout: the output is not an ExecCredential object",
                ErrorKind::Invalid);
  }
  std::string version = textOf(doc, "apiVersion");
  // The plug-in must answer in the very version it was configured with; a v1beta1 answer to a v1
  // configuration is refused although both versions are supported.
  if (version != expectedApiVersion) {
    return fail(fmt::format("exec plugin is configured to use API version {}, plugin returned "
                            "version {}",
                            expectedApiVersion, version),
                ErrorKind::Invalid);
  }
  auto status = doc.find("status");
  if (status == doc.end() || !status->is_object()) {
    return fail("exec plugin didn't return a status field", ErrorKind::Invalid);
  }
  ExecCredential cred;
  auto str = [&](const char* key) {
    auto it = status->find(key);
    return it != status->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  cred.token = str("token");
  cred.clientCertificateData = str("clientCertificateData");
  cred.clientKeyData = str("clientKeyData");
  // A token alone, a certificate with its key, or all three are accepted.
  if (cred.token.empty() && cred.clientCertificateData.empty() && cred.clientKeyData.empty()) {
    return fail("exec plugin didn't return a token or cert/key pair", ErrorKind::Invalid);
  }
  // True when exactly one of the two is empty: a certificate without its key, or a key without its
  // certificate, cannot be used.
  if (cred.clientCertificateData.empty() != cred.clientKeyData.empty()) {
    return fail("exec plugin returned only certData or keyData", ErrorKind::Invalid);
  }
  // Without a timestamp, expiry stays unset and credential() treats the entry as valid until
  // invalidate(). An unreadable timestamp is therefore an error, not a missing one.
  if (auto exp = str("expirationTimestamp"); !exp.empty()) {
    cred.expiry = parseRfc3339(exp);
    if (!cred.expiry) {
      return fail(fmt::format("exec plugin: invalid expirationTimestamp {}", text::quote(exp)),
                  ErrorKind::Invalid);
    }
  }
  return cred;
}

ExecProvider::ExecProvider(ExecConfig config) : config_(std::move(config)) {
  // Dumping a JSON array keeps the boundaries between values, so the arguments "a b" and "a", "b"
  // give different keys. Providers with equal keys share one cached credential; installHint and
  // interactiveMode are not part of the key.
  Json k = Json::array({config_.apiVersion, config_.command, config_.args});
  for (const auto& [n, v] : config_.env) k.push_back(n + "=" + v);
  if (config_.provideClusterInfo) k.push_back(config_.clusterInfo);
  key_ = k.dump();
}

// Removes the entry for every provider with the same key, and does nothing when there is none. A
// credential without an expiry is replaced only after this call.
void ExecProvider::invalidate() {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  c.entries.erase(key_);
}

Result<ExecCredential> ExecProvider::credential() {
  auto& c = cache();
  // One plug-in run at a time per process: concurrent requests wait for the first one's answer
  // instead of prompting the user several times.
  std::lock_guard lock(c.mu);
  if (auto it = c.entries.find(key_); it != c.entries.end()) {
    const auto& cred = it->second;
    // An expiry equal to the current time already counts as expired.
    if (!cred.expiry || *cred.expiry > std::chrono::system_clock::now()) return cred;
    // This ends the lifetime of the object cred refers to. If the run below fails, no entry is
    // left and the next call runs the plug-in again.
    c.entries.erase(it);
  }
  // A mode other than "Never" or "Always", including an empty one, is interactive exactly when
  // standard input is a terminal.
  bool interactive = ::isatty(STDIN_FILENO) != 0 && config_.interactiveMode != "Never";
  if (config_.interactiveMode == "Always" && !interactive) {
    return fail("exec plugin cannot support interactive mode: standard input is not a terminal",
                ErrorKind::Invalid);
  }
  Json info = Json::object();
  info["apiVersion"] = config_.apiVersion;
  info["kind"] = "ExecCredential";
  info["spec"] = Json::object();
  info["spec"]["interactive"] = interactive;
  if (config_.provideClusterInfo && !config_.clusterInfo.is_null()) {
    info["spec"]["cluster"] = config_.clusterInfo;
  }
  ProcessOptions opts;
  opts.env = config_.env;
  // This variable is how the plug-in learns the API version it must answer in, whether it may
  // prompt, and optionally which cluster is meant.
  opts.env.emplace_back("KUBERNETES_EXEC_INFO", info.dump());
  // Standard error goes straight to the user so that prompts and messages are seen, while standard
  // output is captured for the JSON answer.
  opts.stderrMode = StderrMode::Inherit;
  opts.stdinMode = interactive ? StdinMode::Inherit : StdinMode::Null;
  std::vector<std::string> argv{config_.command};
  argv.insert(argv.end(), config_.args.begin(), config_.args.end());
  auto run = runProcess(argv, opts);
  if (!run) {
    Error e = run.error();
    // The hint is added only when the command could not be run, not when it ran and exited with an
    // error. The original error stays reachable as the cause.
    if (!config_.installHint.empty())
      e = Error::withCause(e.message() + "\n\n" + config_.installHint, e);
    return fail(std::move(e).wrap("getting credentials"));
  }
  if (run->exitCode != 0) {
    return fail(fmt::format("getting credentials: exec: executable {} failed with exit code {}",
                            config_.command, run->exitCode),
                ErrorKind::Unauthorized);
  }
  auto cred = parseExecCredential(run->output, config_.apiVersion);
  if (!cred) return fail(cred.error().wrap("getting credentials"));
  // Only a credential that parsed is stored. One that has already expired is still returned this
  // once, and the next call replaces it.
  c.entries[key_] = *cred;
  return cred;
}

}  // namespace brevik::kube
