/*
 * Checks the settings code from its inputs to its lookups: directories derived from a base path,
 * then a reader that layers values set in memory over environment variables over YAML files. The
 * fixture gives each test a fresh temporary directory and a map in place of the process
 * environment; the last test goes through the client and the real environment. Init comes before
 * the lookups it feeds, because it also drops what was set earlier.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "settings/paths.hpp"
#include "settings/readerwriter.hpp"

namespace brevik::settings {
namespace {

TEST(Paths, Directories) {
  auto paths = New("/home/u/.config/nimbra/brevik");
  EXPECT_EQ(*paths.GetBREVIKDirectory(), "/home/u/.config/nimbra/brevik");
  EXPECT_EQ(*paths.GetLogDirectory(), "/home/u/.config/nimbra/brevik/logs");
  auto empty = New("");
  EXPECT_EQ(empty.GetBREVIKDirectory().error().message(), "brevik config directory is empty");
  EXPECT_EQ(empty.GetLogDirectory().error().message(), "brevik config directory is empty");
}

class ReaderWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brevik-settings-XXXXXX").string();
    // mkdtemp replaces the X characters in tmpl itself and returns a pointer into that buffer, so
    // tmpl has to be writable and dir_ takes a copy before it goes out of scope.
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is flushed before the
    // path is handed to the reader.
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
  std::map<std::string, std::string> env_;
  // Looks in env_ at the time of the call, so a test can change a variable after Init. nullopt
  // means unset, while an empty string counts as a value.
  BREVIKConfigReaderWriter rw_{[this](const std::string& name) -> std::optional<std::string> {
    auto it = env_.find(name);
    if (it == env_.end()) return std::nullopt;
    return it->second;
  }};
};

TEST_F(ReaderWriterTest, PrecedenceMemoryEnvironmentFile) {
  ASSERT_TRUE(rw_.Init(
      file("c.yaml", "CLUSTER_NAME: from-file\npackage-install-timeout: 5m\nnested:\n  key: 7\n")));
  EXPECT_EQ(*rw_.Get("cluster_name"), "from-file");
  env_["CLUSTER_NAME"] = "from-env";
  EXPECT_EQ(*rw_.Get("CLUSTER_NAME"), "from-env");
  rw_.Set("Cluster_Name", "from-memory");
  EXPECT_EQ(*rw_.Get("CLUSTER_NAME"), "from-memory");

  // Environment names: upper case, "-" → "_".
  EXPECT_EQ(*rw_.Get("package-install-timeout"), "5m");
  // An empty variable still hides the file's "5m": set but empty is different from unset.
  env_["PACKAGE_INSTALL_TIMEOUT"] = "";
  auto timeout = rw_.Get("PACKAGE_INSTALL_TIMEOUT");
  ASSERT_TRUE(timeout);
  EXPECT_EQ(*timeout, "");
  EXPECT_EQ(*rw_.Get("nested.key"), "7");
  // Get turns the number into the text "7", UnmarshalKey keeps it as a JSON number.
  EXPECT_EQ(*rw_.UnmarshalKey("nested"), (Json{{"key", 7}}));
}

TEST_F(ReaderWriterTest, EmptyValuesAndMissingKeys) {
  ASSERT_TRUE(rw_.Init(""));
  rw_.SetMap({{"CLUSTER_NAME", ""}, {"NAMESPACE", "ns"}});
  auto name = rw_.Get("CLUSTER_NAME");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "");
  EXPECT_EQ(*rw_.Get("NAMESPACE"), "ns");
  auto missing = rw_.Get("NOWHERE");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Failed to get value for variable \"NOWHERE\". Please set the variable value using os "
            "env variables or "
            "using the config file");
  EXPECT_EQ(rw_.UnmarshalKey("NOWHERE").error().message(), "not found");

  // Init again forgets every earlier setting.
  ASSERT_TRUE(rw_.Init(""));
  EXPECT_FALSE(rw_.Get("NAMESPACE"));
}

TEST_F(ReaderWriterTest, FilesAndMerging) {
  ASSERT_TRUE(rw_.Init(file("a.yaml", "a: 1\nm:\n  x: 1\n  y: 2\n")));
  // Merging goes key by key into nested maps: m.x stays 1 from the first file while m.y goes from
  // 2 to 3.
  ASSERT_TRUE(rw_.MergeInConfig(file("b.yaml", "b: two\nm:\n  y: 3\n")));
  EXPECT_EQ(*rw_.Get("a"), "1");
  EXPECT_EQ(*rw_.Get("b"), "two");
  EXPECT_EQ(*rw_.UnmarshalKey("m"), (Json{{"x", 1}, {"y", 3}}));

  std::string missing = dir_ + "/missing.yaml";
  auto r = rw_.Init(missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message().starts_with("Error reading configuration file \"" + missing + "\""))
      << r.error().message();
  auto bad = rw_.MergeInConfig(file("bad.yaml", "a: [\n"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Error reading configuration file \"" + dir_ +
                                                "/bad.yaml\""));

  struct Record {
    int x = 0;
  };
  Record rec;
  ASSERT_TRUE(rw_.Init(file("r.yaml", "rec:\n  x: 5\n")));
  ASSERT_TRUE(rw_.UnmarshalKey<Record>(
      "rec", rec, [](const Json& j) -> Result<Record> { return Record{j.value("x", 0)}; }));
  EXPECT_EQ(rec.x, 5);
}

TEST(ReaderWriterClient, New) {
  ::setenv("BREVIK_SETTINGS_TEST_KEY", "v", 1);
  auto client = ReaderWriterClient::New("");
  ASSERT_TRUE(client);
  EXPECT_EQ(*client->ClusterConfigClient()->Get("brevik-settings-test-key"), "v");
  // Both accessors work on the same settings, so a value set through one is read through the
  // other, whatever the letter case.
  client->BREVIKConfigReaderWriter()->Set("k", "x");
  EXPECT_EQ(*client->ClusterConfigClient()->Get("K"), "x");
  ::unsetenv("BREVIK_SETTINGS_TEST_KEY");

  auto bad = ReaderWriterClient::New("/nonexistent/brevik.yaml");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().message().starts_with("unable to initialize reader writer: Error reading "
                                        "configuration file \"/nonexistent/brevik.yaml\""));
}

}  // namespace
}  // namespace brevik::settings
