/*
 * Builds kubeconfig documents whose user logs in through an exec command, and gathers the values
 * those commands need. Both builders follow the same path: form a key, put the FQDN into the
 * server address, decode the CA, collect the login arguments, and hand everything to one
 * assembling helper. The URL parser underlies the address handling, while the topology reader and
 * the context reader supply FQDNs and automation-server details for callers to pass in. No state
 * is kept between calls, but two environment variables change results.
 */
#include "identity/kubeconfig.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

#include "kube/base64.hpp"
#include "kube/kubeconfig.hpp"
#include "kube/transport.hpp"
#include "util/yamljson.hpp"
#include "util/text.hpp"

namespace brevik::identity {

namespace {

constexpr std::string_view kExecAPIVersion = "client.authentication.k8s.io/v1beta1";
constexpr std::string_view kLoginCommand = "nimbra";

// Unset and empty variables both read as "". The callers test only for non-empty, so a value such
// as "0" or "false" switches the behaviour on too.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The cluster entry's CA as bytes: "certificate-authority-data" decoded (the entry as written in a
// Secret never names a file).
Result<std::string> entryCAData(const Json& entry) {
  auto it = entry.find("certificate-authority-data");
  // A missing or non-text CA gives empty bytes rather than an error; only text that fails to
  // decode is a failure.
  if (it == entry.end() || !it->is_string()) return std::string();
  return kube::base64Decode(it->get<std::string>());
}

std::string entryServer(const Json& entry) {
  auto it = entry.find("server");
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The finished document: one cluster, one exec user, one context joining them, made current.
Json assemble(const std::string& key, const Json& clusterInfo, std::vector<std::string> args) {
  // All entry names derive from the key, which keeps the references between them consistent: key
  // "ns1-wc1" gives user "nimbra-cli-ns1-wc1" and context "nimbra-cli-ns1-wc1@ns1-wc1".
  std::string userName = "nimbra-cli-" + key;
  std::string contextName = userName + "@" + key;
  Json exec = Json::object();
  exec["apiVersion"] = kExecAPIVersion;
  exec["command"] = kLoginCommand;
  exec["args"] = std::move(args);
  Json doc = Json::object();
  doc["kind"] = "Config";
  doc["apiVersion"] = "v1";
  doc["preferences"] = Json::object();
  doc["clusters"] = Json::array({Json{{"name", key}, {"cluster", clusterInfo}}});
  doc["users"] = Json::array({Json{{"name", userName}, {"user", Json{{"exec", exec}}}}});
  doc["contexts"] = Json::array(
      {Json{{"name", contextName}, {"context", Json{{"cluster", key}, {"user", userName}}}}});
  doc["current-context"] = contextName;
  return doc;
}

bool isPort(std::string_view p) {
  // No port is acceptable, so "h" and "h:" both pass.
  if (p.empty()) return true;
  for (char c : p)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  // The length test must come first: it keeps std::stoi within int range, where a long digit
  // string would throw. "65536" passes the length test and fails the range test; "000080" fails on
  // length alone.
  return p.size() <= 5 && std::stoi(std::string(p)) <= 65535;
}

}  // namespace

void to_json(Json& j, const SeligaInfo& info) {
  j = Json::object();
  j["cluster_name"] = info.ClusterName;
  j["issuer"] = info.Issuer;
  j["issuer_ca_bundle_data"] = info.IssuerCABundleData;
  if (!info.ConciergeEndpoint.empty()) j["concierge_endpoint"] = info.ConciergeEndpoint;
}

void from_json(const Json& j, SeligaInfo& info) {
  // Absent and null keys both become empty text, so a partial record still loads and the caller
  // sees which fields are empty.
  auto text = [&](const char* key) -> std::string {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    return it->get<std::string>();  // throws on a non-text value, caught by the caller
  };
  info.ClusterName = text("cluster_name");
  info.Issuer = text("issuer");
  info.IssuerCABundleData = text("issuer_ca_bundle_data");
  info.ConciergeEndpoint = text("concierge_endpoint");
}

Result<Url> parseUrl(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') {
      return fail("invalid control character or blank in URL", ErrorKind::Invalid);
    }
  }
  Url u;
  std::string_view rest = s;
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    u.scheme = std::string(rest.substr(0, p));
    for (char c : u.scheme) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
        return fail("first path segment in URL cannot contain colon", ErrorKind::Invalid);
      }
    }
    if (u.scheme.empty()) return fail("missing protocol scheme", ErrorKind::Invalid);
    rest.remove_prefix(p + 3);
  } else {
    // Without an authority there is no host: the whole text is a path.
    u.rest = std::string(rest);
    // Text such as "h:6443" therefore succeeds with an empty scheme, host and port;
    // conciergeEndpoint recognises this case by the empty scheme.
    return u;
  }
  // With no delimiter, end is npos: the authority is then everything left and the rest stays
  // empty.
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  u.rest = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);  // user information is never kept
  }
  u.host = std::string(authority);
  // Bracketed hosts must be handled before the search for the last colon, because an IPv6 address
  // contains colons itself. "[::1]:6443" gives hostname "::1" and port "6443", while host keeps
  // the brackets.
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return fail(fmt::format("missing ']' in host"), ErrorKind::Invalid);
    }
    u.hostname = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid port after host", ErrorKind::Invalid);
      u.port = std::string(after.substr(1));
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    u.hostname = std::string(authority.substr(0, colon));
    u.port = std::string(authority.substr(colon + 1));
  } else {
    u.hostname = std::string(authority);
  }
  // One check serves every branch above; a host without a port leaves the field empty, which
  // passes.
  if (!isPort(u.port)) {
    return fail(fmt::format("invalid port {} after host", text::quote(":" + u.port)),
                ErrorKind::Invalid);
  }
  return u;
}

Result<std::string> EndpointToFqdn(std::string_view endpoint) {
  auto u = parseUrl(endpoint);
  if (!u) {
    return fail(u.error().wrap("Unable parse the nimbra context cluster endpoint: " +
                               std::string(endpoint)));
  }
  return u->scheme + "://" + u->host;
}

Result<std::string> conciergeEndpoint(std::string_view server, std::string_view fqdn) {
  // Without an FQDN the address is returned unparsed, so malformed text is not reported here.
  if (fqdn.empty()) return std::string(server);
  auto u = parseUrl(server);
  if (!u) {
    return fail(u.error().wrap(fmt::format("unable parse the conciergeEndpoint {}", server)));
  }
  // An address without "://" parses but has no host to replace, so it is refused. This includes an
  // empty server address.
  if (u->scheme.empty()) {
    return fail(fmt::format("unable parse the conciergeEndpoint {}", server), ErrorKind::Invalid);
  }
  // An address without a port keeps having none: "host:" would not be a usable endpoint.
  std::string host = u->port.empty() ? std::string(fqdn) : std::string(fqdn) + ":" + u->port;
  return u->scheme + "://" + host + u->rest;
}

Result<std::vector<std::string>> GetFqdnList(const Json& cluster) {
  std::vector<std::string> out;
  if (!envValue("SKIP_FQDN_RESOLUTION").empty()) return out;
  const Json* topology = nullptr;
  // A spec or topology of the wrong type is treated like a missing one and yields an empty list,
  // whereas a malformed value in a matching variable is an error.
  if (auto spec = cluster.find("spec"); spec != cluster.end() && spec->is_object()) {
    if (auto t = spec->find("topology"); t != spec->end() && t->is_object()) topology = &*t;
  }
  if (topology == nullptr) return out;
  auto vars = topology->find("variables");
  if (vars == topology->end() || !vars->is_array()) return out;
  // Null counts as an empty list. Anything else that is not an array, or a single element that is
  // not text, rejects the whole value instead of keeping the usable part.
  auto textList = [](const Json& v) -> std::optional<std::vector<std::string>> {
    if (v.is_null()) return std::vector<std::string>{};
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& e : v) {
      if (!e.is_string()) return std::nullopt;
      list.push_back(e.get<std::string>());
    }
    return list;
  };
  for (const auto& var : *vars) {
    if (!var.is_object()) continue;
    auto nameField = var.find("name");
    std::string name = nameField != var.end() && nameField->is_string()
                           ? nameField->get<std::string>()
                           : std::string();
    // A variable without a value is read as null, which both branches below turn into an empty
    // list.
    Json value = var.contains("value") ? var["value"] : Json();
    if (name == "kubeAPIServerFQDNs") {
      auto list = textList(value);
      if (!list) {
        return fail(fmt::format("failed to unmarshal fqdnvariable from value {}", value.dump()),
                    ErrorKind::Invalid);
      }
      // Returning here ends the search even when the list is empty, so a later "kubernetes"
      // variable is not consulted; array order decides between the two.
      return *list;
    }
    if (name == "kubernetes") {
      if (!value.is_object() && !value.is_null()) {
        return fail(
            fmt::format("failed to unmarshal kubernetsvariable from value {}", value.dump()),
            ErrorKind::Invalid);
      }
      // A null variable and an object lacking "endpointFQDNs" both end up as null here, hence as
      // an empty list.
      Json fqdns =
          value.is_object() && value.contains("endpointFQDNs") ? value["endpointFQDNs"] : Json();
      auto list = textList(fqdns);
      if (!list) {
        return fail(
            fmt::format("failed to unmarshal kubernetsvariable from value {}", value.dump()),
            ErrorKind::Invalid);
      }
      return *list;
    }
  }
  return out;
}

Result<Json> GetNimbraSeligaKubeconfig(const Json& clusterInfo, const SeligaInfo& seligaInfo,
                                       std::string_view clusterName,
                                       std::string_view clusterNamespace, std::string_view audience,
                                       std::string_view fqdn,
                                       const GetNimbraSeligaKubeconfigOptions& options) {
  // Namespace comes first here, while the AMBRA builder puts the cluster name first. Changing
  // either order renames the entries, and a later merge would no longer match those already in a
  // user's file.
  std::string key = fmt::format("{}-{}", clusterNamespace, clusterName);
  // The FQDN only reaches the login argument. The cluster entry goes into the document unchanged,
  // so its "server" keeps the original address.
  auto endpoint = BREVIK_TRY(conciergeEndpoint(entryServer(clusterInfo), fqdn));
  // Decoding and encoding again below rejects invalid base64 early and puts the CA on the command
  // line in normalised form; the issuer's bundle skips this and is passed as it came.
  auto ca = BREVIK_TRY_WRAP(entryCAData(clusterInfo), "invalid certificate-authority-data");
  std::vector<std::string> args = {
      "seliga-auth",
      "login",
      "--enable-concierge",
      "--concierge-authenticator-name=brevik-jwt-authenticator",
      "--concierge-authenticator-type=jwt",
      "--concierge-is-cluster-scoped=true",
      "--concierge-endpoint=" + endpoint,
      "--concierge-ca-bundle-data=" + kube::base64Encode(ca),
      "--issuer=" + seligaInfo.Issuer,
      "--scopes=offline_access,openid,seliga:request-audience,username,groups",
      "--ca-bundle-data=" + seligaInfo.IssuerCABundleData,
      "--request-audience=" + std::string(audience),
  };
  if (!envValue("NIMBRA_CLI_SELIGA_AUTH_LOGIN_SKIP_BROWSER").empty()) {
    args.emplace_back("--skip-browser");
  }
  if (!options.UpstreamIdentityProviderName.empty()) {
    args.push_back("--upstream-identity-provider-name=" + options.UpstreamIdentityProviderName);
  }
  return assemble(key, clusterInfo, std::move(args));
}

Result<Json> GetNimbraSeligaKubeconfigForAMBRA(const ClusterSeligaInfoForAMBRA& info,
                                               const AMBRAInformation& ambra,
                                               std::string_view fqdn) {
  // The contains test is needed because the const operator[] of the JSON library must not be used
  // with a missing key. Binding the result to a const reference keeps the temporary alive for the
  // lambda below.
  const Json& meta = info.CapiCluster.contains("metadata") ? info.CapiCluster["metadata"] : Json();
  auto metaText = [&](const char* key) {
    auto it = meta.is_object() ? meta.find(key) : meta.end();
    return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string name = metaText("name");
  std::string uid = metaText("uid");
  std::string key = name + "-" + ambra.Namespace;
  auto endpoint = BREVIK_TRY(conciergeEndpoint(entryServer(info.ClusterInfo), fqdn));
  auto ca = BREVIK_TRY_WRAP(entryCAData(info.ClusterInfo), "invalid certificate-authority-data");
  std::vector<std::string> args = {
      "pellar-auth",
      "login",
      "--concierge-endpoint=" + endpoint,
      "--pellarEndpoint=" + ambra.PellarFqdn,
      "--concierge-ca-bundle-data=" + kube::base64Encode(ca),
      "--pellar-tenant-name=" + ambra.PellarTenantName,
      "--workload-cluster-uuid=" + uid,
      "--workload-cluster-name=" + name,
  };
  // A CA takes precedence over skipping verification, so at most one of the two flags is added,
  // and neither when there is no CA and skipping is off. The CA is held as bytes here, hence the
  // encoding.
  if (!ambra.CertificateAuthorityData.empty()) {
    args.push_back("--pellar-ca-certificate=" + kube::base64Encode(ambra.CertificateAuthorityData));
  } else if (ambra.InsecureSkipTLSVerify) {
    args.emplace_back("--insecure-skip-tls-verify");
  }
  return assemble(key, info.ClusterInfo, std::move(args));
}

Result<void> MergeKubeConfigWithoutSwitchContext(std::string_view kubeconfig,
                                                 const std::string& path) {
  return kube::mergeKubeconfigFile(kubeconfig, path, kube::CurrentContext::Keep);
}

std::optional<std::string> metadataText(const config::Context& ctx, std::string_view key) {
  const Json& md = ctx.additionalMetadata;
  if (!md.is_object()) return std::nullopt;
  auto it = md.find(key);
  if (it == md.end() || it->is_null()) return std::nullopt;
  return json::stringify(*it);
}

// Checks the kubeconfig side first (path, clusters, context, cluster entry), then resolves the
// tenant and namespace from context metadata. The first failure ends the call, so no partly filled
// record is returned.
Result<AMBRAInformation> getAMBRAInforamtion(const config::Context& ctx) {
  if (!ctx.clusterOpts || ctx.clusterOpts->path.empty()) {
    return fail("context has no kubeconfig configured; re-run `nimbra context create`",
                ErrorKind::Invalid);
  }
  const auto& opts = *ctx.clusterOpts;
  auto cfg = BREVIK_TRY(kube::loadKubeconfigFile(opts.path));
  if (cfg.clusterNames().empty()) return fail("failed to get cluster information");
  // The local build needs the CA of the cluster entry the context's kube context points at.
  std::string contextName = opts.context.empty() ? cfg.currentContext() : opts.context;
  auto ref = cfg.context(contextName);
  if (!ref) {
    return fail(fmt::format("kube context {} of context {} was not found in {}",
                            text::quote(contextName), text::quote(ctx.name), opts.path),
                ErrorKind::NotFound);
  }
  // Checked before the connection settings are built, so a dangling reference is reported with the
  // cluster, context and file names.
  if (cfg.cluster(ref->cluster) == nullptr) {
    return fail(fmt::format("cluster {} of kube context {} was not found in {}",
                            text::quote(ref->cluster), text::quote(contextName), opts.path),
                ErrorKind::NotFound);
  }
  auto rest = BREVIK_TRY(kube::restConfigFromKubeconfig(cfg, contextName));

  // Starts as the context itself and is replaced by the parent if one is named; a parent that
  // can't be loaded fails the call. Only the tenant name is read from it, while the namespace and
  // endpoint come from the given context.
  config::Context tenantSource = ctx;
  if (auto parent = metadataText(ctx, "parentContextName"); parent) {
    tenantSource = BREVIK_TRY(config::GetContext(*parent));
  }
  AMBRAInformation info;
  info.PellarFqdn = BREVIK_TRY(EndpointToFqdn(opts.endpoint));
  auto ns = metadataText(ctx, config::kNamespaceNameKey);
  if (!ns) {
    return fail("it is on a non-ns context,  please switch to a pellar namespace context",
                ErrorKind::Invalid);
  }
  info.Namespace = *ns;
  // A missing tenant name becomes empty text, unlike a missing namespace, which is an error above.
  info.PellarTenantName = metadataText(tenantSource, "tenantName").value_or("");
  info.CertificateAuthorityData = rest.caData;
  info.InsecureSkipTLSVerify = rest.insecure;
  return info;
}

}  // namespace brevik::identity
