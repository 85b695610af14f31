// Structural schemas in process: validation texts as the API server words them, pruning and
// defaulting, from tables of cases over one small schema.
#include <gtest/gtest.h>

#include "schema.hpp"
#include "util/yamljson.hpp"

namespace {

using sim::Json;

// A text that fails to parse is recorded as a test failure that quotes it, and the caller gets a
// null Json. The check is an EXPECT because gtest's ASSERT macros return without a value and
// cannot stand in a function that returns one.
Json yaml(const std::string& text) {
  auto j = brevik::yaml::parse(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

// A custom resource's schema with one field of each kind the checks look at.
const char* kSchema = R"(
type: object
properties:
  apiVersion: {type: string}
  kind: {type: string}
  metadata: {type: object}
  spec:
    type: object
    required: [name, template]
    properties:
      name: {type: string, minLength: 1, maxLength: 8, pattern: '^[a-z][a-z0-9-]*$'}
      replicas: {type: integer, format: int32, minimum: 0, maximum: 10}
      ratio: {type: number, exclusiveMinimum: true, minimum: 0}
      mode: {type: string, enum: [Fast, Slow], default: Fast}
      paused: {type: boolean}
      port: {x-kubernetes-int-or-string: true, anyOf: [{type: integer}, {type: string}]}
      when: {type: string, format: date-time}
      data: {type: string, format: byte}
      note: {type: string, nullable: true}
      labels: {type: object, additionalProperties: {type: string}}
      raw: {type: object, x-kubernetes-preserve-unknown-fields: true}
      value: {x-kubernetes-preserve-unknown-fields: true}
      tags:
        type: array
        maxItems: 3
        x-kubernetes-list-type: set
        items: {type: string}
      variables:
        type: array
        minItems: 1
        x-kubernetes-list-type: map
        x-kubernetes-list-map-keys: [name]
        items:
          type: object
          required: [name, value]
          properties:
            name: {type: string}
            value: {x-kubernetes-preserve-unknown-fields: true}
      template:
        type: object
        properties:
          size: {type: string, default: small}
          disks: {type: object, default: {count: 1}, properties: {count: {type: integer}, kind: {type: string, default: thin}}}
  status:
    type: object
    properties:
      conditions:
        type: array
        items:
          type: object
          required: [type, status, message]
          properties:
            type: {type: string}
            status: {type: string, enum: ["True", "False", "Unknown"]}
            message: {type: string, maxLength: 32768}
)";

// The lambda that fills the static runs on the first call only, so the tests that call this share
// one parsed schema and the parse is checked once. A failed parse leaves a null pointer after the
// failure has been recorded.
sim::SchemaPtr schema() {
  static sim::SchemaPtr s = [] {
    auto parsed = sim::Schema::parse(yaml(kSchema));
    EXPECT_TRUE(parsed.has_value());
    return parsed ? *parsed : nullptr;
  }();
  return s;
}

// What the API server does to a written object: prune, default, validate.
std::vector<std::string> errorsOf(const std::string& specYaml) {
  // The envelope is complete and carries no status, so the errors that come back stem from the
  // spec under test.
  Json obj = {{"apiVersion", "x.example.com/v1"}, {"kind", "Widget"}, {"metadata", {{"name", "w"}}}};
  obj["spec"] = yaml(specYaml);
  // The order matters: validation has to see the object after unknown fields are gone and defaults
  // are in. A case therefore never reports an unknown field, and its expected errors describe only
  // what pruning and defaulting could not settle.
  schema()->prune(obj);
  schema()->applyDefaults(obj);
  std::vector<std::string> out;
  // Errors are flattened to their text in the order validate() gives them. The caller compares
  // whole vectors, so a changed order fails a case just as a changed word does.
  for (const auto& e : schema()->validate(obj)) out.push_back(e.text());
  return out;
}

// One row of the table: spec is the YAML of the spec alone, and errors is the complete list
// expected for it, in order. An empty list means the spec must be accepted.
struct ValidationCase {
  const char* name;
  std::string spec;
  std::vector<std::string> errors;
};

TEST(SchemaTest, ValidationIsWordedAsTheApiServerWordsIt) {
  // Holds the two required fields without the surrounding braces, so that a case can add one field
  // to an otherwise valid spec. For example "{" + ok + ", replicas: -1}" becomes "{name: web,
  // template: {}, replicas: -1}", and the only fault left is the one the case is about.
  const std::string ok = "name: web, template: {}";
  // One value can break several rules, and each is reported. An empty name fails both minLength 1
  // and the pattern, and 3000000000 is above the maximum of 10 and also beyond int32, which ends
  // at 2147483647. For duplicates the later element is blamed: in [a, b, a] that is index 2, and
  // for a keyed list the message shows the key fields only, so two entries named a clash although
  // their values differ.
  const std::vector<ValidationCase> cases = {
      {"valid", "{name: web, template: {}, replicas: 3, port: 80, when: '2026-01-02T03:04:05Z'}",
       {}},
      {"required", "{}", {"spec.name: Required value", "spec.template: Required value"}},
      {"wrong type",
       "{" + ok + ", replicas: three}",
       {"spec.replicas: Invalid value: \"string\": spec.replicas in body must be of type "
        "integer: \"string\""}},
      {"object for a string",
       "{name: {a: 1}, template: {}}",
       {"spec.name: Invalid value: \"object\": spec.name in body must be of type string: "
        "\"object\""}},
      {"unsupported enum",
       "{" + ok + ", mode: Medium}",
       {"spec.mode: Unsupported value: \"Medium\": supported values: \"Fast\", \"Slow\""}},
      {"below minimum",
       "{" + ok + ", replicas: -1}",
       {"spec.replicas: Invalid value: -1: spec.replicas in body should be greater than or "
        "equal to 0"}},
      {"above maximum",
       "{" + ok + ", replicas: 11}",
       {"spec.replicas: Invalid value: 11: spec.replicas in body should be less than or equal "
        "to 10"}},
      {"exclusive minimum",
       "{" + ok + ", ratio: 0}",
       {"spec.ratio: Invalid value: 0: spec.ratio in body should be greater than 0"}},
      {"too long", "{name: abcdefghij, template: {}}",
       {"spec.name: Too long: may not be more than 8 bytes"}},
      {"too short", "{name: '', template: {}}",
       {"spec.name: Invalid value: \"\": spec.name in body should be at least 1 chars long",
        "spec.name: Invalid value: \"\": spec.name in body should match '^[a-z][a-z0-9-]*$'"}},
      {"pattern", "{name: Web, template: {}}",
       {"spec.name: Invalid value: \"Web\": spec.name in body should match "
        "'^[a-z][a-z0-9-]*$'"}},
      {"date-time",
       "{" + ok + ", when: yesterday}",
       {"spec.when: Invalid value: \"yesterday\": spec.when in body must be of type date-time: "
        "\"yesterday\""}},
      {"byte", "{" + ok + ", data: 'not base64!'}",
       {"spec.data: Invalid value: \"not base64!\": spec.data in body must be of type byte: "
        "\"not base64!\""}},
      {"int32 range",
       "{" + ok + ", replicas: 3000000000}",
       {"spec.replicas: Invalid value: 3000000000: spec.replicas in body should be less than or "
        "equal to 10",
        "spec.replicas: Invalid value: 3000000000: spec.replicas in body must be of type int32: "
        "\"3000000000\""}},
      {"int-or-string", "{" + ok + ", port: true}",
       {"spec.port: Invalid value: \"boolean\": spec.port in body must be of type "
        "integer,string: \"boolean\""}},
      {"nullable null is kept", "{" + ok + ", note: null}", {}},
      {"map values", "{" + ok + ", labels: {a: 1}}",
       {"spec.labels.a: Invalid value: \"integer\": spec.labels.a in body must be of type "
        "string: \"integer\""}},
      {"too many items", "{" + ok + ", tags: [a, b, c, d]}",
       {"spec.tags: Too many: 4: must have at most 3 items"}},
      {"set duplicates", "{" + ok + ", tags: [a, b, a]}", {"spec.tags[2]: Duplicate value: \"a\""}},
      {"too few items", "{" + ok + ", variables: []}",
       {"spec.variables: Invalid value: 0: spec.variables in body should have at least 1 items"}},
      {"list-map duplicate keys", "{" + ok + ", variables: [{name: a, value: 1}, {name: a, value: 2}]}",
       {"spec.variables[1]: Duplicate value: map[string]interface {}{\"name\":\"a\"}"}},
      {"a null value is no value",
       "{" + ok + ", variables: [{name: a, value: 1}, {name: b, value: null}]}",
       {"spec.variables[1].value: Required value"}},
      {"a null without a default goes", "{" + ok + ", replicas: null}", {}},
  };
  // Each row builds its own object, so rows do not affect each other. EXPECT with the row's name
  // lets the rest of the table run after a failure.
  for (const auto& c : cases) EXPECT_EQ(errorsOf(c.spec), c.errors) << c.name;
}

// Validates the object as written, without the pruning and defaulting that errorsOf() does first,
// and looks at status, which the table above leaves out.
TEST(SchemaTest, StatusConditionsNeedTheirMessage) {
  // The first condition is valid: a required field has only to be present, so an empty message
  // passes. The second lacks its message and has a status outside the enum. The unquoted Yes must
  // stay a string and not turn into a boolean, since the expected error quotes "Yes" as an
  // unsupported value.
  Json obj = yaml(R"(
apiVersion: x.example.com/v1
kind: Widget
metadata: {name: w}
spec: {name: web, template: {}}
status:
  conditions:
  - {type: Ready, status: "True", message: ""}
  - {type: Available, status: Yes}
)");
  std::vector<std::string> got;
  for (const auto& e : schema()->validate(obj)) got.push_back(e.text());
  // Both errors carry index 1, which shows that the first condition raised none. The missing field
  // is listed ahead of the bad enum value.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "status.conditions[1].message: Required value",
                     "status.conditions[1].status: Unsupported value: \"Yes\": supported values: "
                     "\"True\", \"False\", \"Unknown\""}));
}

TEST(SchemaTest, PruningDropsWhatNoSchemaKnows) {
  // Some fields here are unlisted but must survive. Keys under spec.labels are covered by
  // additionalProperties, raw and value preserve unknown fields, and metadata keeps its labels
  // although the schema names no properties for it.
  Json obj = yaml(R"(
apiVersion: x.example.com/v1
kind: Widget
metadata: {name: w, labels: {a: b}}
extra: 1
spec:
  name: web
  unknown: {deep: true}
  labels: {anything: goes}
  raw: {kept: {as: is}}
  value: {any: [1, 2]}
  variables: [{name: a, value: 1, color: red}]
  template: {size: big, shape: round}
)");
  // A dropped subtree is reported once, at its top: spec.unknown appears, but not
  // spec.unknown.deep. Paths inside lists carry the element's index, as in
  // spec.variables[0].color.
  EXPECT_EQ(schema()->unknownFields(obj),
            (std::vector<std::string>{"extra", "spec.unknown", "spec.variables[0].color",
                                      "spec.template.shape"}));
  EXPECT_TRUE(obj.contains("extra")) << "unknownFields() leaves the object alone";
  // prune() changes the object in place and returns what it dropped, which must match in number
  // the four paths that unknownFields() found.
  auto dropped = schema()->prune(obj);
  EXPECT_EQ(dropped.size(), 4u);
  // Comparing the whole object catches a field pruned by mistake as well as one left behind.
  EXPECT_EQ(obj, yaml(R"(
apiVersion: x.example.com/v1
kind: Widget
metadata: {name: w, labels: {a: b}}
spec:
  name: web
  labels: {anything: goes}
  raw: {kept: {as: is}}
  value: {any: [1, 2]}
  variables: [{name: a, value: 1}]
  template: {size: big}
)"));
}

TEST(SchemaTest, DefaultsFillMissingFieldsAndTheirOwnContent) {
  // template is given but empty. That is enough for its inner defaults to apply, since defaulting
  // descends into objects that are present.
  Json obj = yaml("{spec: {name: web, template: {}, mode: null}}");
  schema()->applyDefaults(obj);
  EXPECT_EQ(obj["spec"]["mode"], "Fast") << "a null of a non-nullable field takes the default";
  // The default of disks is only {count: 1}, yet kind: thin is expected too, so a default that has
  // been filled in is itself defaulted. Both sides go through sortedKeys() so that the order in
  // which fields were added does not decide the result.
  EXPECT_EQ(brevik::json::sortedKeys(obj["spec"]["template"]),
            brevik::json::sortedKeys(yaml("{size: small, disks: {count: 1, kind: thin}}")));

  // Given values win field by field. disks keeps its count of 3 and the default {count: 1} is not
  // used, but the missing kind is still filled in.
  Json given = yaml("{spec: {name: web, mode: Slow, template: {size: big, disks: {count: 3}}}}");
  schema()->applyDefaults(given);
  EXPECT_EQ(given["spec"]["mode"], "Slow");
  EXPECT_EQ(given["spec"]["template"], yaml("{size: big, disks: {count: 3, kind: thin}}"));
}

// Three ways to be malformed: a schema that is no object, a type name that does not exist, and a
// property whose own schema is a number. The last one shows that parsing checks nested schemas and
// not just the top level.
TEST(SchemaTest, MalformedSchemasAreRefused) {
  EXPECT_FALSE(sim::Schema::parse(Json("object")).has_value());
  EXPECT_FALSE(sim::Schema::parse(yaml("{type: strnig}")).has_value());
  EXPECT_FALSE(sim::Schema::parse(yaml("{type: object, properties: {a: 1}}")).has_value());
}

// Strings are quoted with inner quotes escaped, numbers and booleans stand bare, and null is the
// odd one out, printed as a quoted word. A floating-point 1e6 takes the exponent form, while the
// integer 3000000000 in the validation table prints in full.
TEST(SchemaTest, BadValuesPrintAsGoPrintsThem) {
  EXPECT_EQ(sim::badValueText(Json("a\"b")), "\"a\\\"b\"");
  EXPECT_EQ(sim::badValueText(Json(nullptr)), "\"null\"");
  EXPECT_EQ(sim::badValueText(Json(-3)), "-3");
  EXPECT_EQ(sim::badValueText(Json(0.5)), "0.5");
  EXPECT_EQ(sim::badValueText(Json(1e6)), "1e+06");
  EXPECT_EQ(sim::badValueText(Json(true)), "true");
}

}  // namespace
