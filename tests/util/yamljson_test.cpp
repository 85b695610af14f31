#include "util/yamljson.hpp"

#include <gtest/gtest.h>

namespace brevik {
namespace {

TEST(Yaml, ResolvesScalarsByCoreSchema) {
  auto v = yaml::parse(
      "a: 1\nb: \"1\"\nc: true\nd: 'true'\ne: ~\nf: 1.5\ng: yes\nh: 0x1F\ni: v1.2\nj:\nk: -3\n");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)["a"], 1);
  EXPECT_EQ((*v)["b"], "1");
  EXPECT_EQ((*v)["c"], true);
  EXPECT_EQ((*v)["d"], "true");
  EXPECT_TRUE((*v)["e"].is_null());
  EXPECT_DOUBLE_EQ((*v)["f"].get<double>(), 1.5);
  EXPECT_EQ((*v)["g"], "yes");
  EXPECT_EQ((*v)["h"], 31);
  EXPECT_EQ((*v)["i"], "v1.2");
  EXPECT_TRUE((*v)["j"].is_null());
  EXPECT_EQ((*v)["k"], -3);
}

TEST(Yaml, KeepsKeyOrderAndDocuments) {
  auto docs = yaml::parseAll("---\nz: 1\na: 2\n---\n# only a comment\n---\nkind: Secret\n");
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].begin().key(), "z");
  EXPECT_EQ((*docs)[1]["kind"], "Secret");
  EXPECT_FALSE(yaml::parse("a: 1\n---\nb: 2\n"));
}

TEST(Yaml, ReportsSyntaxErrors) {
  auto v = yaml::parse("a: [1, 2\n");
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message().find("line"), std::string::npos) << v.error().message();
  // Control characters are refused where they stand.
  auto ctl = yaml::parse("a: 1\nb: x\x01y\n");
  ASSERT_FALSE(ctl);
  EXPECT_NE(ctl.error().message().find("line 2, column 5"), std::string::npos) << ctl.error().message();
}

TEST(Yaml, DumpsBlockStyle) {
  Json v = Json::parse(R"({"name":"c1","labels":{"a":"b"},"list":[1,"x",{"k":"v","l":2}],
    "empty":{},"none":[],"n":null,"t":"true","num":"007","s":"a: b","star":"*","multi":"l1\nl2\n",
    "nested":[[1,2]],"blank":""})");
  EXPECT_EQ(yaml::dump(v),
            "name: c1\n"
            "labels:\n"
            "  a: b\n"
            "list:\n"
            "- 1\n"
            "- x\n"
            "- k: v\n"
            "  l: 2\n"
            "empty: {}\n"
            "none: []\n"
            "\"n\": null\n"  // YAML 1.1 readers take a bare n for false
            "t: \"true\"\n"
            "num: \"007\"\n"
            "s: 'a: b'\n"
            "star: '*'\n"
            "multi: |\n"
            "  l1\n"
            "  l2\n"
            "nested:\n"
            "- - 1\n"
            "  - 2\n"
            "blank: \"\"\n");
  EXPECT_EQ(yaml::dump(Json::array()), "[]\n");
  EXPECT_EQ(yaml::dump(Json("x")), "x\n");
}

// Texts that a reader would take for document markers or drop a byte of come back as written.
TEST(Yaml, RoundTripsTextsThatLookLikeMarkers) {
  for (const char* t : {"...", "...more", "---", "--- x", "\xEF\xBB\xBFtext", "#x", "a: b"}) {
    Json doc = {{"k", t}, {"list", Json::array({t})}};
    auto back = yaml::parse(yaml::dump(doc));
    ASSERT_TRUE(back) << t << ": " << back.error().message();
    EXPECT_EQ(*back, doc) << yaml::dump(doc);
    auto top = yaml::parse(yaml::dump(Json(t)));
    ASSERT_TRUE(top) << t;
    EXPECT_EQ(*top, Json(t)) << yaml::dump(Json(t));
  }
}

TEST(Yaml, RoundTripsTypes) {
  Json v = Json::parse(R"({"a":[{"b":{"c":[1,2.5,true,null,"no","0x10","",  "- x", "#c"]}}],
    "multi":"x\n  y\nz","tab":"a\tb","sp":" lead"})");
  auto back = yaml::parse(yaml::dump(v));
  ASSERT_TRUE(back) << back.error().message() << "\n" << yaml::dump(v);
  EXPECT_EQ(*back, v) << yaml::dump(v);
}

// Ten levels of nine aliases each would expand to billions of values.
std::string aliasBomb() {
  std::string text = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i <= 10; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 9; ++k) text += (k ? ", " : "") + prev;
    text += "]\n";
  }
  return text;
}

TEST(Yaml, RefusesWhatExpandsBeyondItsSize) {
  auto v = yaml::parse(aliasBomb());
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message().find("expands to too many values"), std::string::npos)
      << v.error().message();

  // Aliases that expand modestly, as configuration files use them, are fine.
  auto ok = yaml::parse("base: &b {cpu: 2, memory: 4Gi}\nsmall: *b\nlarge: *b\n");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)["large"]["memory"], "4Gi");

  EXPECT_FALSE(yaml::parse(std::string(40u << 20, '#')));
  EXPECT_FALSE(yaml::parse(std::string(5000, '[') + std::string(5000, ']')));
}

// Texts on which the YAML parser would produce events without end come back as an error.
TEST(Yaml, TextsThatWouldNeverEndAreRefused) {
  for (const char* text : {",", "--- , a", "[a], b", "\"a\", b", "- a\n, b", "!\xc3\xa9\n? a"}) {
    auto v = yaml::parseAll(text);
    EXPECT_FALSE(v) << text;
  }
}

// Invalid UTF-8 in a file reads as U+FFFD, in keys and values alike, and writes back as it reads.
TEST(Yaml, ReadsInvalidUtf8AsReplacementCharacters) {
  auto v = yaml::parse("caf\xe9: ok\nname: caf\xe9\nlist: [\"x\xff\"]\n");
  ASSERT_TRUE(v) << v.error().message();
  const Json expected = {{"caf\uFFFD", "ok"}, {"name", "caf\uFFFD"}, {"list", {"x\uFFFD"}}};
  EXPECT_EQ(*v, expected);
  auto back = yaml::parse(yaml::dump(*v));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, expected);
}

// Texts with characters a YAML reader refuses or takes for line breaks (control characters, NEL,
// U+2028, a byte-order mark, U+FFFE) are written escaped and read back as they were; so are
// keys too long to be implicit keys, wherever they stand.
TEST(Yaml, RoundTripsUnusualCharactersAndLongKeys) {
  const std::string longKey(1500, 'k');
  for (const std::string& t : {std::string("a\x7f b"), std::string("a\xc2\x85" "b"),
                              std::string("l1\xe2\x80\xa8l2"), std::string("x\xef\xbb\xbfy"),
                              std::string("\xef\xbf\xbe"), std::string("nul\0", 4),
                              std::string("\x1b[31m"), std::string(1023, 'k'), std::string(1024, 'k'),
                              std::string(1025, 'k'), longKey, std::string(400, '\x01')}) {
    Json doc = {{t, t}, {"list", {{{t, {1, 2}}, {"b", t}}, {{"a", 1}, {t, {{"m", t}}}}}}};
    auto back = yaml::parse(yaml::dump(doc));
    ASSERT_TRUE(back) << back.error().message() << "\n" << yaml::dump(doc);
    EXPECT_EQ(*back, doc) << yaml::dump(doc);
  }
  EXPECT_EQ(yaml::dump(Json{{longKey, "v"}}), "? " + longKey + "\n: v\n");
  EXPECT_EQ(yaml::dump(Json("a\x7f\xc2\x85")), "\"a\\u007f\\u0085\"\n");
}

// Documents that are null, empty or tagged, are dropped from a stream alike.
TEST(Yaml, DropsNullDocuments) {
  for (const char* text : {"--- !!null\n--- a\n", "---\n--- a\n", "--- ~\n--- a\n--- null\n",
                           "--- !!null ''\n--- a\n...\n"}) {
    auto docs = yaml::parseAll(text);
    ASSERT_TRUE(docs) << text << ": " << docs.error().message();
    EXPECT_EQ(*docs, std::vector<Json>{Json("a")}) << text;
  }
  auto single = yaml::parse("--- !!null\n");
  ASSERT_TRUE(single);
  EXPECT_TRUE(single->is_null());
}

// Tags choose a scalar's type as the core schema does; quoted and block scalars are text; a
// byte-order mark and UTF-16 text read as UTF-8 text does.
TEST(Yaml, TagsStylesAndEncodings) {
  auto v = yaml::parse(
      "\xEF\xBB\xBF" "a: !!str 1\nb: !!int \"12\"\nc: !!float 2\nd: !!bool \"true\"\ne: '~'\n"
      "f: |\n  12\ng: !custom 7\nh: ! 7\n~: x\n1: y\n");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->dump(), R"({"a":"1","b":12,"c":2.0,"d":true,"e":"~","f":"12\n","g":7,"h":"7","null":"x","1":"y"})");
  for (const char* bad : {"a: !!int x\n", "a: !!bool yes\n", "a: !!float x\n", "? [a]\n: b\n", "a: *x\n"}) {
    EXPECT_FALSE(yaml::parse(bad)) << bad;
  }
  const std::string utf16le("\xFF\xFE" "a\0:\0 \0\xE9\0\n\0", 12);
  auto wide = yaml::parse(utf16le);
  ASSERT_TRUE(wide) << wide.error().message();
  EXPECT_EQ(*wide, (Json{{"a", "\xC3\xA9"}}));
}

// Objects of any size keep their first order and take the last value of a repeated key, read
// from YAML or from JSON, below and above the size where keys are indexed.
TEST(YamlJson, LargeObjectsKeepOrderAndLastValue) {
  for (int n : {3, 40, 20000}) {
    std::string y, j = "{";
    for (int i = 0; i < n; ++i) {
      y += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
      j += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    }
    y += "k1: last\n";
    j += "\"k1\":\"last\"}";
    for (auto v : {yaml::parse(y), json::parse(j)}) {
      ASSERT_TRUE(v) << v.error().message();
      ASSERT_EQ(v->size(), static_cast<size_t>(n)) << n;
      auto it = v->begin();
      EXPECT_EQ(it.key(), "k0");
      EXPECT_EQ((++it).key(), "k1");
      EXPECT_EQ(it.value(), "last");
      EXPECT_EQ((*v)["k" + std::to_string(n - 1)], n - 1);
    }
  }
}

TEST(Json, ParsesAsTheLibraryDoesButForgivesInvalidUtf8) {
  const std::string doc = R"({"a":[1,-2,3.5,true,null,"x",{}],"b":{"c":"d"},"e":18446744073709551615})";
  auto v = json::parse(doc);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, Json::parse(doc));
  EXPECT_EQ(v->dump(), Json::parse(doc).dump());

  auto bad = json::parse("{\"name\":\"ok\xff\xc3\"}");
  ASSERT_TRUE(bad) << bad.error().message();
  EXPECT_EQ((*bad)["name"], "ok\xEF\xBF\xBD\xEF\xBF\xBD");

  for (const char* broken : {"{\"a\":", "[1,]", "", "{\"a\" 1}"}) {
    EXPECT_FALSE(json::parse(broken)) << broken;
  }
  EXPECT_FALSE(json::parse(std::string(5000, '[') + std::string(5000, ']')));
}

TEST(Json, SortedKeys) {
  Json v = Json::parse(R"({"b":1,"a":{"d":1,"c":2}})");
  EXPECT_EQ(json::sortedKeys(v).dump(), R"({"a":{"c":2,"d":1},"b":1})");
}

}  // namespace
}  // namespace brevik
