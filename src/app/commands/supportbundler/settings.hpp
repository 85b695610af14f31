// The support bundler's settings: one table names every key of the run's configuration with its
// kind, the member of BundlerCfg it fills, its flag (short name, default, help) when it has one.
// The table registers the command's flags, bound straight into a BundlerCfg, and drives the merge.
// Every key comes from, highest first, a flag given on the command line, the environment variable
// "SUPPORT_BUNDLER_" + the key in upper case (hyphens kept: SUPPORT_BUNDLER_BATCH-SIZE), the YAML
// file named by --config (top-level keys), or the flag's default. The environment is read only
// for keys the store knows: keys with a flag and keys present in the configuration file.
//
//   SettingsSources src{.flags = flagDefaults()};
//   registerSettingFlags(cmd.flags(), src.flags);   // the command line writes into src.flags
//   ... after parsing: src.given = the keys of the flags that were set
//   src.configFile = "/etc/bundler.yaml";
//   BundlerCfg cfg = BREVIK_TRY(mergeSettings(src));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "bundle/config/config.hpp"
#include "cli/flags.hpp"
#include "util/error.hpp"

namespace brevik::bundle {

// The member of the run's configuration a setting fills; its type is the setting's kind (text,
// flag, integer).
using SettingMember =
    std::variant<std::string BundlerCfg::*, bool BundlerCfg::*, int64_t BundlerCfg::*>;

struct Setting {
  std::string_view key;  // the flag's long name, the file's key, the environment's suffix
  SettingMember member;
  // The flag; a setting without help text has no flag (it comes from the file, and from the
  // environment when the file names it).
  std::string_view shorthand;
  std::string_view defaultText;  // the flag's default in text form
  std::string_view help;
  int flagPosition = 0;  // the place of the flag in the command's list of flags
  // A default known only at run time (the kubeconfig in the home folder); overrides defaultText.
  std::string (*runtimeDefault)() = nullptr;

  bool hasFlag() const { return !help.empty(); }
};

// Every key of the configuration, in the order of BundlerCfg's fields.
std::span<const Setting> settingsTable();

// The setting of `key`, or of the member `member`; nullptr when there is none.
const Setting* findSetting(std::string_view key);
const Setting* findSetting(const SettingMember& member);

// "--" + the key of the setting filling `member`, as messages name the flag.
std::string flagName(const SettingMember& member);

// The environment variable of a key: "SUPPORT_BUNDLER_" + key in upper case.
std::string settingsEnvName(std::string_view key);

// Decodes `text` into the setting's member of `cfg`: text as it is; a flag from "true"/"false"
// and the other words of the boolean parser ("" is false); an integer in decimal, hex or octal.
// Errors: "cannot parse '<key>' as bool: <cause>", "cannot parse '<key>' as int: <cause>".
[[nodiscard]] Result<void> decodeSetting(BundlerCfg& cfg, const Setting& setting,
                                         std::string_view text);

// A configuration holding every flag's default (keys without a flag keep BundlerCfg's own).
BundlerCfg flagDefaults();

// Registers one flag per setting that has one, in flag order, bound to its member of `values`.
void registerSettingFlags(cli::FlagSet& flags, BundlerCfg& values);

// Where the settings come from.
struct SettingsSources {
  BundlerCfg flags = flagDefaults();  // what the command line wrote (defaults where not given)
  std::set<std::string, std::less<>> given;  // keys of the flags given on the command line
  std::string configFile;                    // --config; "" for none
  // The environment; the process environment when empty.
  std::function<std::optional<std::string>(const std::string& name)> getenv;
};

// The merged configuration. Errors: "read config file error <path>: <cause>" when the file
// cannot be read or parsed; "cannot parse '<key>' as <type>: <cause>" when a value has the wrong
// type (a decoding error).
[[nodiscard]] Result<BundlerCfg> mergeSettings(const SettingsSources& sources);

}  // namespace brevik::bundle
