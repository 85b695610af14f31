/*
 * Pins the exact text that the output writers and table helpers produce. Row writers collect rows
 * under a set of keys and print them on Render as a table, JSON, YAML or a list table; object
 * writers print a single value. Most row tests go through render, which marks the dynamic keys
 * before it adds the rows and returns the captured text. Blanks, column widths and final newlines
 * are all part of the comparison.
 */
#include "output/writer.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "output/table.hpp"

namespace brevik::output {
namespace {

// rows is taken by value because each row is moved into the writer; a shared constant such as
// kRows stays intact for the next call.
std::string render(const std::string& format, std::vector<std::string> keys,
                   std::vector<std::vector<Json>> rows, std::vector<std::string> dynamic = {},
                   std::vector<OutputWriterOption> options = {}) {
  std::ostringstream out;
  auto w = NewOutputWriterWithOptions(out, format, std::move(options), std::move(keys));
  if (!dynamic.empty()) w->MarkDynamicKeys(dynamic);
  for (auto& r : rows) w->AddRow(std::move(r));
  w->Render();
  return out.str();
}

const std::vector<std::vector<Json>> kRows = {{"c1", "running", 3}, {"cluster-two", "creating", 1}};

TEST(RowWriter, TextTable) {
  // Two blanks open and close a line and three separate the columns; each column is as wide as its
  // longest cell, here the 11 characters of cluster-two. Headers are put in upper case.
  std::string want =
      "  NAME          STATUS     CP  \n"
      "  c1            running    3   \n"
      "  cluster-two   creating   1   \n";
  EXPECT_EQ(render("table", {"name", "Status", "cp"}, kRows), want);
  // Unknown formats, the empty format and a different case all mean the text table.
  EXPECT_EQ(render("", {"name", "Status", "cp"}, kRows), want);
  EXPECT_EQ(render("JSON", {"name", "Status", "cp"}, kRows), want);
  EXPECT_EQ(render("table", {"NAME"}, {}), "  NAME  \n");
}

TEST(RowWriter, CellsInTheirNaturalTextForm) {
  // null prints as <nil>, an array as its items in brackets, and an object with its keys sorted: k
  // was put in first, but a:1 comes out first.
  std::string got =
      render("table", {"a", "b", "c", "d", "e"},
             {{true, 1.5, nullptr, Json::array({"x", "y"}), Json{{"k", "v"}, {"a", 1}}}});
  EXPECT_EQ(got,
            "  A      B     C       D       E             \n"
            "  true   1.5   <nil>   [x y]   map[a:1 k:v]  \n");
}

TEST(RowWriter, ShortRowsAndWideCharacters) {
  // Width is counted in terminal columns, not bytes or characters: the two characters of the first
  // cell fill four columns. Its missing second cell is padded like an empty one.
  EXPECT_EQ(render("table", {"a", "b"}, {{"日本"}, {"x", "y"}}),
            "  A      B  \n"
            "  日本      \n"
            "  x      y  \n");
}

TEST(RowWriter, LongCellsWrapAtWordBoundaries) {
  std::string words;
  for (int i = 0; i < 12; ++i)
    words += (i ? " " : "") + std::string("word") + std::to_string(i) + "xx";
  // 12 words of 7 characters: 95 columns; the first 10 fit in 82 (79 columns).
  std::string got = render("table", {"name", "message"}, {{"c1", words}});
  std::string first =
      "word0xx word1xx word2xx word3xx word4xx word5xx word6xx word7xx word8xx word9xx";
  // The first ten words take 79 columns; a blank and the 8 characters of word10xx would make 88,
  // over the limit of 82, so a second line starts here.
  std::string second = "word10xx word11xx";
  // The header line is padded by the text's width less the 7 letters of MESSAGE. The continuation
  // line starts with 9 blanks: 2 of margin, 4 for the name column and 3 between columns.
  EXPECT_EQ(got, "  NAME   MESSAGE" + std::string(first.size() - 7, ' ') + "  \n" + "  c1     " +
                     first + "  \n" + "         " + second +
                     std::string(first.size() - second.size(), ' ') + "  \n");
  // Headers never wrap.
  std::string longHeader(90, 'H');
  EXPECT_EQ(render("table", {longHeader}, {}), "  " + longHeader + "  \n");
}

TEST(RowWriter, DynamicColumns) {
  // labels is empty in each row and disappears. extra stays because of the number 0, which is a
  // value and not empty text; the short row c3 counts as empty there.
  std::vector<std::vector<Json>> rows = {{"c1", "", ""}, {"c2", "", 0}, {"c3"}};
  EXPECT_EQ(render("table", {"name", "labels", "extra"}, rows, {"labels", "extra"}),
            "  NAME   EXTRA  \n"
            "  c1            \n"
            "  c2     0      \n"
            "  c3            \n");
  // A dynamic column without rows is dropped too; other empty columns stay.
  EXPECT_EQ(render("table", {"name", "labels"}, {}, {"labels"}), "  NAME  \n");
  EXPECT_EQ(render("table", {"name", "labels"}, {{"c1", ""}}),
            "  NAME   LABELS  \n  c1             \n");
  // Structured output keeps every column.
  EXPECT_EQ(render("json", {"name", "labels"}, {{"c1", ""}}, {"labels"}),
            "[\n  {\n    \"labels\": \"\",\n    \"name\": \"c1\"\n  }\n]");
}

TEST(RowWriter, Json) {
  // Keys become lower case with blanks turned into underscores, and they come out sorted. A cell
  // beyond the last key is dropped, and a row that is too short leaves the key out instead of
  // writing null.
  EXPECT_EQ(render("json", {"NAME", "KUBERNETES RELEASE"}, {{"c1", "v1.30", "ignored"}, {"c2"}}),
            "[\n"
            "  {\n"
            "    \"kubernetes_release\": \"v1.30\",\n"
            "    \"name\": \"c1\"\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"c2\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(render("json", {"NAME"}, {}), "[]");
  EXPECT_EQ(render("json", {"n"}, {{Json{{"z", 1}, {"a", 2}}}}),
            "[\n  {\n    \"n\": {\n      \"a\": 2,\n      \"z\": 1\n    }\n  }\n]");
}

TEST(RowWriter, Yaml) {
  // kRows has three cells a row but only two keys are given, so the numbers are dropped.
  EXPECT_EQ(render("yaml", {"NAME", "WORKERS"}, kRows),
            "- name: c1\n  workers: running\n- name: cluster-two\n  workers: creating\n");
  EXPECT_EQ(render("yaml", {"NAME"}, {}), "[]\n");
}

TEST(RowWriter, ListTable) {
  // Each key becomes a line with its values joined by commas. Values start 13 columns after the
  // margin here, although STATUS: with four blanks would need only 11, so short keys share a
  // minimum width.
  EXPECT_EQ(render("listtable", {"NAME", "STATUS"}, {{"c1", "running"}, {"c2", "failed"}}),
            "  NAME:        c1, c2\n"
            "  STATUS:      running, failed\n");
  // NAMESPACE: is 10 wide and gets four blanks, so X: is padded to the same 14 columns. The row
  // without a second cell adds neither a value nor a comma.
  EXPECT_EQ(render("listtable", {"NAMESPACE", "X"}, {{"ns", 1}, {"ns2"}}),
            "  NAMESPACE:    ns, ns2\n"
            "  X:            1\n");
  EXPECT_EQ(render("listtable", {"A-VERY-LONG-KEY"}, {{true}}), "  A-VERY-LONG-KEY:    true\n");
}

TEST(RowWriter, AutoStringifyAndSetKeys) {
  std::ostringstream out;
  auto w = NewOutputWriterWithOptions(out, "json", {WithAutoStringify()}, {"a"});
  // Replaces the key a given at construction; the rows that follow are matched to the new keys.
  w->SetKeys({"count", "ok"});
  w->AddRow({3, true});
  w->Render();
  EXPECT_EQ(out.str(), "[\n  {\n    \"count\": \"3\",\n    \"ok\": \"true\"\n  }\n]");
}

TEST(ObjectWriter, Formats) {
  Json value = {{"name", "c1"}, {"spec", {{"workers", 2}, {"labels", Json::array({"a"})}}}};
  std::ostringstream json, yamlOut, bad;
  NewObjectWriter(json, "json", value)->Render();
  // Object output keeps the order in which the keys were put in, workers before labels, unlike the
  // sorted keys of the row writer.
  EXPECT_EQ(json.str(),
            "{\n  \"name\": \"c1\",\n  \"spec\": {\n    \"workers\": 2,\n    \"labels\": [\n      "
            "\"a\"\n    ]\n  }\n}");
  NewObjectWriter(yamlOut, "yaml", value)->Render();
  EXPECT_EQ(yamlOut.str(), "name: c1\nspec:\n  workers: 2\n  labels:\n  - a\n");
  // The format is rejected only when Render runs. The row calls have no meaning for an object, and
  // each writes its own message instead of throwing.
  auto w = NewObjectWriter(bad, "table", value);
  w->Render();
  w->SetKeys({"a"});
  w->MarkDynamicKeys({"a"});
  w->AddRow({1});
  EXPECT_EQ(bad.str(),
            "Invalid output format: table\n"
            "Programming error, attempt to add headers to object output\n"
            "Programming error, attempt to mark dynamic headers to object output\n"
            "Programming error, attempt to add rows to object output\n");
}

// A list written one value at a time reads byte for byte as the whole list written at once.
TEST(ObjectWriter, ListWrittenValueByValueMatchesTheWholeList) {
  // The lists include an empty one, null, text with a line break, nested containers and items that
  // are not objects, where indentation and separators are easiest to get wrong.
  const std::vector<Json> lists[] = {
      {},
      {Json{{"name", "a"}, {"labels", nullptr}}},
      {Json{{"name", "a"}, {"labels", {{"x/y", "multi\nline"}}}, {"n", 3}},
       Json{{"name", "b"}, {"list", {1, Json::array({2}), Json::object()}}, {"e", ""}},
       Json::array({1, 2}), Json("plain"), Json::object()},
  };
  for (const auto& values : lists) {
    for (std::string format : {"json", "yaml"}) {
      std::ostringstream whole, streamed;
      NewObjectWriter(whole, format, Json(values))->Render();
      // RenderList gets only the count and a function from index to value, so the whole list never
      // has to exist as one Json.
      RenderList(streamed, format, values.size(), [&](size_t i) { return values[i]; });
      EXPECT_EQ(streamed.str(), whole.str()) << format << " " << Json(values).dump();
    }
  }
}

TEST(Table, WrapWords) {
  // "aa bb" fills the 5 columns exactly and still fits; " cc" would make 8.
  EXPECT_EQ(wrapWords("aa bb cc", 5), (std::vector<std::string>{"aa bb", "cc"}));
  // A word longer than the width is kept whole on its own line, so a line may exceed the limit.
  EXPECT_EQ(wrapWords("averylongword x", 5), (std::vector<std::string>{"averylongword", "x"}));
  // Empty text gives one empty line, not an empty list.
  EXPECT_EQ(wrapWords("", 5), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace brevik::output
