/*
 * Fills one cli::ManHeader with fixed text: the title, the source with the plug-in's version, the
 * caller's date, an ENVIRONMENT and a FILES section, and further references. Nothing is read from
 * the environment or the disk, so the texts do not follow a change in the code that uses a
 * variable or a path; whoever changes a default or a precedence there has to edit the entry here
 * too.
 */
#include "commands/manual.hpp"

#include "version/version.hpp"

namespace brevik::commands {

// The date is the caller's and goes in unchanged, neither parsed nor replaced by today's, so the
// same argument and version give the same header.
cli::ManHeader clusterManual(std::string date) {
  cli::ManHeader h;
  h.title = "Cluster Manual";
  // The conversion gives the concatenation a std::string to append. With a version of v1.2.0 the
  // source reads "cluster v1.2.0".
  h.source = "cluster " + std::string(version::pluginVersion());
  h.date = std::move(date);
  // Sections keep the order in which they are pushed. An entry pairs a term with its description,
  // and a term may name several variables, separated by commas, that share one text. The
  // designators must follow the declaration order of the section's members, which is why intro
  // stands after entries.
  h.sections.push_back(
      {.title = "ENVIRONMENT",
       .entries =
           {
               {"NIMBRA_CONFIG",
                "The CLI configuration file with the contexts, read only; when set, even empty, "
                "it replaces ~/.config/nimbra/config.yaml."},
               {"KUBECONFIG",
                "The kubeconfig files that kubeconfig get merges into when no --export-file is "
                "given (the first of the list), else ~/.kube/config."},
               {"NIMBRA_CLI_LOG_LEVEL", "Verbosity of the runtime logger, 0 to 9 (default 3)."},
               {"NIMBRA_CLI_NO_COLOR, NO_COLOR",
                "Any non-empty value turns colours and bold text off."},
               {"TERM", "dumb (in any case) turns colours off."},
               {"PACKAGE_INSTALL_TIMEOUT",
                "How long create waits for the core packages (a duration, default 25m)."},
               {"BREVIK_KEEP_APPLIED_YAML",
                "Any non-empty value keeps the temporary files given to kubectl apply."},
               {"BREVIK_COMPLETION_TIMEOUT",
                "The limit of one shell-completion look-up on the Supervisor (a duration, "
                "default 2s)."},
               {"SKIP_FQDN_RESOLUTION",
                "Any non-empty value leaves the server address of a workload kubeconfig as the "
                "cluster gives it."},
               {"NIMBRA_CLI_SELIGA_AUTH_LOGIN_SKIP_BROWSER",
                "Passed on to the login of the identity kubeconfigs."},
               {"SUPPORT_BUNDLER_<KEY>",
                "A setting of support-bundler create (SUPPORT_BUNDLER_CLUSTER, "
                "SUPPORT_BUNDLER_BATCH-SIZE, ...); a flag given on the command line wins over it, "
                "and it wins over the --config file."},
               {"SUPPORT_BUNDLER_HOME", "The support bundler's folder (default ~/.murl)."},
               {"POWERSHELL_LOCATION, SKIP_WINDOWS_MEMORY_CHECK, SKIP_COLLECT_WINDOWS_EVENT",
                "How the support bundler collects from Windows nodes."},
               {"NIMBRA_CLI_INVOKED_GROUP, NIMBRA_CLI_INVOKED_COMMAND, "
                "NIMBRA_CLI_COMMAND_MAPPED_FROM",
                "Set by nimbra when it runs the plug-in under another name; they change the "
                "usage lines of the help."},
               {"KESTREL_CONFIG, KESTREL_CONFIG_NEXT_GEN, KESTREL_CONFIG_METADATA",
                "The configuration files of the older CLI, read for feature flags."},
           },
       .intro = "Every variable, with its precedence, is described in "
                "/usr/share/doc/cluster/environment.md."});
  // Paths are written with ~ for the reader and are not expanded. CLUSTER in the log path is a
  // placeholder for a cluster's name.
  h.sections.push_back(
      {.title = "FILES",
       .entries = {
           {"~/.config/nimbra/config.yaml",
            "The CLI configuration shared with nimbra: the contexts and the active one "
            "(read only, under the lock ~/.config/nimbra/.nimbra.lock)."},
           {"~/.config/nimbra/brevik/", "The plug-in's configuration directory and settings."},
           {"~/.config/nimbra/brevik/logs/CLUSTER.log",
            "The audit log of each cluster: what create, upgrade, scale and delete did."},
           {"~/.config/nimbra/brevik/known_hosts",
            "The SSH host keys of the nodes that support bundles were collected from."},
           {"~/.kube/config",
            "The kubeconfig that kubeconfig get merges a cluster's credentials into."},
           {"~/.kube-brevik/tmp/", "Temporary kubeconfigs of create, removed when it ends."},
       }});
  // References in the usual man form, where the 1 in brackets is the manual section for user
  // commands.
  h.seeAlsoMore = {"nimbra(1)", "kubectl(1)"};
  return h;
}

}  // namespace brevik::commands
