/*
 * Resolves settings from three layers in turn: in-memory entries, the environment, then YAML data.
 * Init() empties the first and last and loads the starting file, MergeInConfig() lays further
 * files over it, and Set() fills the in-memory layer. Get() and UnmarshalKey() both go through
 * lookup(), which relies on stored keys being lower-case already. ReaderWriterClient shares one
 * store between its two handles, so a later Set() shows through the view.
 */
#include "settings/readerwriter.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "util/file.hpp"
#include "util/text.hpp"
#include "util/yamljson.hpp"

namespace brevik::settings {
namespace {

std::string envName(std::string_view key) {
  return text::replaceAll(text::toUpper(key), "-", "_");
}

// Lower-cases every key of every mapping, so that lookups are case-insensitive.
Json lowerKeys(const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, e] : v.items()) out[text::toLower(k)] = lowerKeys(e);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(lowerKeys(e));
    return out;
  }
  return v;
}

// Values in `from` win: mappings present on both sides are merged key by key, anything else is
// replaced whole. {a: {b: 1, c: 2}} merged with {a: {c: 3}} gives {a: {b: 1, c: 3}}, while a list
// replaces the earlier list.
void deepMerge(Json& into, const Json& from) {
  for (const auto& [k, v] : from.items()) {
    auto it = into.find(k);
    if (it != into.end() && it->is_object() && v.is_object()) {
      deepMerge(*it, v);
    } else {
      into[k] = v;
    }
  }
}

Result<Json> readYamlFile(std::string_view path) {
  auto wrapText = fmt::format("Error reading configuration file {}", text::quote(path));
  constexpr size_t kMaxSettingsFile = 64 << 20;
  auto data = readWholeFile(std::string(path), kMaxSettingsFile);
  // An oversized file keeps its own error as the cause, so callers can still test for
  // kFileTooLarge; other read failures become an Io error.
  if (!data && data.error().is(kFileTooLarge)) return fail(data.error().wrap(wrapText));
  if (!data)
    return fail(Error(fmt::format("open {}: no such file or unreadable", path), ErrorKind::Io)
                    .wrap(wrapText));
  auto doc = yaml::parse(*data);
  if (!doc) return fail(doc.error().wrap(wrapText));
  // A document that parses to null counts as an empty mapping, not as a failure.
  if (doc->is_null()) return Json::object();
  if (!doc->is_object())
    return fail(Error("the configuration is not a mapping", ErrorKind::Invalid).wrap(wrapText));
  return lowerKeys(*doc);
}

}  // namespace

Result<void> BREVIKConfigReaderWriter::Init(std::string_view configFile) {
  // Both layers are cleared before the read, so a failed Init() leaves an empty store, not the
  // former settings.
  memory_ = Json::object();
  file_ = Json::object();
  if (!configFile.empty()) file_ = BREVIK_TRY(readYamlFile(configFile));
  return {};
}

std::optional<Json> BREVIKConfigReaderWriter::lookup(std::string_view key) const {
  std::string k = text::toLower(key);
  // In-memory keys are matched whole: a key set as "a.b" is one flat entry, not a path.
  if (auto it = memory_.find(k); it != memory_.end()) return *it;
  std::string name = envName(key);
  // A supplied env_ replaces getenv altogether: when it finds nothing, the search moves on to the
  // file layer.
  if (env_) {
    if (auto v = env_(name)) return Json(*v);
  } else if (const char* v = std::getenv(name.c_str())) {
    return Json(std::string(v));
  }
  // Nested file values are reached with dotted keys ("a.b").
  const Json* cur = &file_;
  for (const auto& part : text::split(k, ".")) {
    if (!cur->is_object()) return std::nullopt;
    auto it = cur->find(part);
    if (it == cur->end()) return std::nullopt;
    cur = &*it;
  }
  return *cur;
}

Result<std::string> BREVIKConfigReaderWriter::Get(std::string_view key) const {
  auto v = lookup(key);
  if (!v) {
    return fail(
        fmt::format(
            "Failed to get value for variable {}. Please set the variable value using os env "
            "variables or using the config file",
            text::quote(key)),
        ErrorKind::NotFound);
  }
  if (v->is_string()) return v->get<std::string>();
  // A key present in the file with a null value counts as found and reads as empty text.
  if (v->is_null()) return std::string();
  return json::stringify(*v);
}

void BREVIKConfigReaderWriter::Set(std::string_view key, std::string value) {
  memory_[text::toLower(key)] = std::move(value);
}

void BREVIKConfigReaderWriter::SetMap(const std::map<std::string, std::string>& values) {
  for (const auto& [k, v] : values) Set(k, v);
}

Result<void> BREVIKConfigReaderWriter::MergeInConfig(std::string_view configFile) {
  auto doc = BREVIK_TRY(readYamlFile(configFile));
  deepMerge(file_, doc);
  return {};
}

Result<Json> BREVIKConfigReaderWriter::UnmarshalKey(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return fail("not found", ErrorKind::NotFound);
  return *v;
}

Result<ReaderWriterClient> ReaderWriterClient::New(std::string_view configFile) {
  ReaderWriterClient c;
  c.store_ = std::make_shared<settings::BREVIKConfigReaderWriter>();
  BREVIK_CHECK_WRAP(c.store_->Init(configFile), "unable to initialize reader writer");
  c.view_ = std::make_shared<ClusterConfigView>(c.store_);
  return c;
}

}  // namespace brevik::settings
