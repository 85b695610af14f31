// Structural schemas of custom resources: what the API server does with a custom object between
// decoding it and storing it.
//
// A `Schema` is parsed once from a CustomResourceDefinition version's `openAPIV3Schema`. Every
// write then runs, in this order:
//
//   std::vector<std::string> unknown = schema.prune(obj);   // fields no schema knows: dropped
//   schema.applyDefaults(obj);                              // nulls dropped, defaults filled in
//   std::vector<FieldError> errs = schema.validate(obj);    // empty when the object is valid
//
// Error texts follow the API server's: "spec.replicas: Required value", "spec.phase: Unsupported
// value: \"x\": supported values: \"A\", \"B\"", "spec.n: Invalid value: \"string\": spec.n in
// body must be of type integer: \"string\"". apiVersion, kind and metadata of the root (and of
// embedded resources) are left to the generic object checks. Validation rules written as
// expressions (x-kubernetes-validations) and the anyOf/oneOf/allOf/not combinators are not
// evaluated.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/yamljson.hpp"

namespace sim {

using brevik::Json;

// One field error, as the API server reports it in a Status cause.
struct FieldError {
  std::string reason;   // "FieldValueRequired", "FieldValueInvalid", "FieldValueNotSupported", ...
  std::string field;    // "spec.topology.variables[3].value"
  std::string message;  // the text after "<field>: "
  std::string text() const { return field.empty() ? message : field + ": " + message; }
};

class Schema {
 public:
  // Parses an openAPIV3Schema value. Fails on values that are not schemas (not an object, a
  // property that is not an object, an unknown type).
  static brevik::Result<std::shared_ptr<const Schema>> parse(const Json& openAPIV3Schema);

  // Drops the fields the schema does not know, returns their paths ("spec.foo") in order.
  std::vector<std::string> prune(Json& obj) const;
  // Only reports what prune() would drop.
  std::vector<std::string> unknownFields(const Json& obj) const;
  // Drops nulls where the schema does not allow them and fills in defaults where fields are
  // missing (a default's own content is defaulted too).
  void applyDefaults(Json& obj) const;
  // Every violation of the schema, in document order.
  std::vector<FieldError> validate(const Json& obj) const;

  // Fields, public for the table tests and the OpenAPI document.
  std::string type;  // "", "object", "array", "string", "integer", "number", "boolean"
  std::string format;
  std::string pattern;
  bool nullable = false;
  bool preserveUnknown = false;
  bool intOrString = false;
  bool embeddedResource = false;
  bool uniqueItems = false;
  std::map<std::string, std::shared_ptr<const Schema>> properties;
  std::shared_ptr<const Schema> additionalProperties;  // map values
  std::shared_ptr<const Schema> items;
  std::vector<std::string> required;
  std::optional<Json> defaultValue;
  std::optional<Json> enumValues;  // an array
  std::optional<double> minimum, maximum;
  bool exclusiveMinimum = false, exclusiveMaximum = false;
  std::optional<int64_t> minLength, maxLength, minItems, maxItems, minProperties, maxProperties;
  std::string listType;  // "", "atomic", "set", "map"
  std::vector<std::string> listMapKeys;

 private:
  void pruneAt(Json& v, const std::string& path, bool root, std::vector<std::string>& out,
               bool apply) const;
  void defaultAt(Json& v) const;
  void validateAt(const Json& v, const std::string& path, std::vector<FieldError>& out) const;
  bool typeMatches(const Json& v) const;
};

using SchemaPtr = std::shared_ptr<const Schema>;

// "[a, b]" for several errors, the one error's text alone otherwise (the API server's
// aggregate form).
std::string joinFieldErrors(const std::vector<FieldError>& errs);

// Go's %v of a JSON value in an error text: strings quoted, numbers and booleans plain, null as
// "null" (quoted), objects and arrays as JSON.
std::string badValueText(const Json& v);

}  // namespace sim
