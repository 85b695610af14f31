#include "bundle/collect/scripts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace brevik::bundle {
namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int rc = ::pclose(p);
  if (rc != 0) out += "[exit " + std::to_string(rc) + "]";
  return out;
}

TEST(Scripts, SetsAreCompleteAndInNameOrder) {
  std::vector<std::string> linux, windows;
  for (const auto& s : linuxScripts()) linux.emplace_back(s.name);
  for (const auto& s : windowsScripts()) windows.emplace_back(s.name);
  EXPECT_EQ(linux, (std::vector<std::string>{"selvo-cp-k8s-cmds.sh", "selvo-cp-tools-cmds.sh",
                                             "selvo-get-cluster-logs.sh", "selvo-get-node-stats.sh",
                                             "selvo-os-cmds.sh"}));
  EXPECT_EQ(windows,
            (std::vector<std::string>{"selvo-get-cluster-logs.ps1", "selvo-get-os-cmds.ps1"}));
  EXPECT_NE(scriptText("selvo-get-os-cmds.ps1").find("[int]$HoursAgo = 100000"), std::string::npos);
}

// The program carries each script file byte for byte, the last byte included.
TEST(Scripts, EmbeddedTextIsTheFile) {
  const auto dir = std::filesystem::path(TESTS_SOURCE_DIR) / "../src/domain/bundle/collect/scripts";
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string file{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(scriptText(name), file);
    ++files;
  }
  EXPECT_EQ(files, linuxScripts().size() + windowsScripts().size());
}

// bash parses every Linux script.
TEST(Scripts, LinuxScriptsParse) {
  auto path =
      std::filesystem::temp_directory_path() / ("bundle-script-" + std::to_string(::getpid()));
  for (const auto& s : linuxScripts()) {
    SCOPED_TRACE(std::string(s.name));
    std::ofstream(path) << s.text;
    EXPECT_EQ(run("bash -n " + path.string() + " 2>&1"), "");
  }
  std::filesystem::remove(path);
}

// The array as bash sees it after the insertion.
std::string arrayAfter(const std::string& list, const char* name) {
  std::string text = appendCommands(list, scriptText(kCpK8sScript), name);
  auto path =
      std::filesystem::temp_directory_path() / ("bundle-array-" + std::to_string(::getpid()));
  std::ofstream out(path);
  for (size_t pos = 0; (pos = text.find("declare -a ", pos)) != std::string::npos; ++pos) {
    out << text.substr(pos, text.find('\n', pos) - pos) << "\n";
  }
  out << "for x in \"${" << name << "[@]}\"; do printf '<%s>' \"$x\"; done\n";
  out.close();
  auto r = run("bash " + path.string());
  std::filesystem::remove(path);
  return r;
}

TEST(AppendCommands, AddsQuotedItemsAfterTheDefaults) {
  const std::string defaults =
      "<persistentvolumeclaims><endpoints><configmaps><cronjobs><app><pkg><pkgi><pkgr><pkgm><pdb>";
  EXPECT_EQ(arrayAfter("secrets,leases", "commands"), defaults + "<secrets><leases>");
  EXPECT_EQ(arrayAfter("", "commands"), defaults + "<>");
  EXPECT_EQ(arrayAfter("team-a", "namespaces"),
            "<kube-system><brevik-system><secretgen-controller><orvane-system-auth>"
            "<orvane-system-cloud-provider><orvane-system-csi><orvane-system-brevik><team-a>");
  // Even an item that slipped past the checks stays one literal word.
  EXPECT_EQ(arrayAfter("a\"$(touch /tmp/x)`id`\\", "commands"),
            defaults + "<a\"$(touch /tmp/x)`id`\\>");
}

TEST(AppendCommands, ExactTextAndMissingArray) {
  EXPECT_EQ(appendCommands("x,y", "a\ndeclare -a list=( \"p\" )\nb", "list"),
            "a\ndeclare -a list=(\"p\" \"x\" \"y\")\nb");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(appendCommands("x", "no array here", "list"), "no array here");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Error: Unable to find regex in the input string.\n");
}

}  // namespace
}  // namespace brevik::bundle
