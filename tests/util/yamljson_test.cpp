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

TEST(Yaml, RoundTripsTypes) {
  Json v = Json::parse(R"({"a":[{"b":{"c":[1,2.5,true,null,"no","0x10","",  "- x", "#c"]}}],
    "multi":"x\n  y\nz","tab":"a\tb","sp":" lead"})");
  auto back = yaml::parse(yaml::dump(v));
  ASSERT_TRUE(back) << back.error().message() << "\n" << yaml::dump(v);
  EXPECT_EQ(*back, v) << yaml::dump(v);
}

TEST(Json, SortedKeys) {
  Json v = Json::parse(R"({"b":1,"a":{"d":1,"c":2}})");
  EXPECT_EQ(json::sortedKeys(v).dump(), R"({"a":{"c":2,"d":1},"b":1})");
}

}  // namespace
}  // namespace brevik
