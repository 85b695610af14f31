/*
 * Answers a GET for a cluster's kubeconfig by checking the request first, then the scenario, then
 * the caller's lookup. A refusal configured in the scenario wins over the lookup, so it is
 * returned even for a cluster that does not exist. Errors leave as a JSON message and success as a
 * base64 kubeconfig; nothing is kept between calls.
 */
#include "controllers/automation.hpp"

#include <fmt/format.h>

#include "controllers/engine.hpp"
#include "util/text.hpp"
#include "util/yamljson.hpp"

namespace sim::controllers {

namespace {

HttpResponse message(int status, const std::string& text) {
  return HttpResponse::json(status, brevik::Json{{"message", text}}.dump());
}

// A valid cluster name: a DNS subdomain, so that it can never reach outside its namespace.
bool validName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  auto alnum = [](char c) {
    return std::islower(static_cast<unsigned char>(c)) ||
           std::isdigit(static_cast<unsigned char>(c));
  };
  // Checking both ends rejects names such as "-a" or "a."; the empty test above must come first,
  // because front() and back() need a character.
  if (!alnum(s.front()) || !alnum(s.back())) return false;
  for (char c : s)
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.'))
      return false;
  return true;
}

}  // namespace

HttpResponse automationKubeconfig(const HttpRequest& req, const scenario::Scenario& sc,
                                  const KubeconfigLookup& lookup) {
  std::string_view path = req.path;
  constexpr std::string_view suffix = "/kubeconfig";
  if (req.method != "GET") return message(405, "method not allowed");
  // The prefix ends and the suffix starts with a slash, so "/selvom/v1alpha1/clusters/kubeconfig"
  // passes both affix tests by sharing one. It has 36 characters against 26 + 11 = 37, and without
  // the size test the unsigned length below would wrap.
  if (!path.starts_with(kAutomationPrefix) || !path.ends_with(suffix) ||
      path.size() <= std::string_view(kAutomationPrefix).size() + suffix.size())
    return message(404, "Not Found");
  std::string name(
      path.substr(std::string_view(kAutomationPrefix).size(),
                  path.size() - std::string_view(kAutomationPrefix).size() - suffix.size()));
  std::string supervisorNs = req.param("full_name.supervisor_namespace");
  if (supervisorNs.empty())
    return message(400, "missing query parameter full_name.supervisor_namespace");
  // An empty namespace parameter counts as absent and falls back to the supervisor namespace.
  std::string ns = req.hasParam("namespace") && !req.param("namespace").empty()
                       ? req.param("namespace")
                       : supervisorNs;
  if (!validName(name) || !validName(ns))
    return message(400, fmt::format("invalid cluster {} or namespace {}", brevik::text::quote(name),
                                    brevik::text::quote(ns)));

  const auto& answer = sc.automationFor(name);
  // A status other than these three, whatever its value, leaves the decision to the lookup.
  switch (answer.status) {
    case 403:
      return message(403, answer.message.empty() ? "forbidden" : answer.message);
    case 404:
      return message(404, answer.message.empty() ? "Not Found" : answer.message);
    case 501:
      return message(501, answer.message.empty() ? "Not Implemented" : answer.message);
    default:
      break;
  }
  auto kubeconfig = lookup(ns, name);
  if (!kubeconfig) {
    if (kubeconfig.error().is(brevik::ErrorKind::NotFound))
      return message(404, fmt::format("cluster {} not found in namespace {}",
                                      brevik::text::quote(name), brevik::text::quote(ns)));
    return message(409, kubeconfig.error().message());
  }
  return HttpResponse::json(200, brevik::Json{{"kubeconfig", base64(*kubeconfig)}}.dump());
}

}  // namespace sim::controllers
