// Writes the manual of the plug-in's command tree at build time: one man page per command
// ("cluster-create.1") and the same pages in Markdown ("cluster-create.md").
//
//   cluster-docgen --man build/man --markdown build/docs/commands [--date 2026-12-18]
//
// Directories are created when missing. The exit status is 0 on success, 1 on any failure.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "cli/manpage.hpp"
#include "commands/factory.hpp"
#include "commands/manual.hpp"
#include "commands/root.hpp"

namespace {

using brevik::Result;

Result<void> generate(const std::string& manDir, const std::string& markdownDir,
                      const std::string& date) {
  auto factory = std::make_shared<brevik::commands::StandardFactory>();
  auto plugin = BREVIK_TRY(brevik::commands::NewClusterPlugin(factory));
  auto& root = *plugin->Cmd;
  const auto header = brevik::commands::clusterManual(date);
  std::error_code ec;
  for (const auto& dir : {manDir, markdownDir}) {
    if (dir.empty()) continue;
    std::filesystem::create_directories(dir, ec);
    if (ec) return brevik::fail("create " + dir + ": " + ec.message());
  }
  if (!manDir.empty()) BREVIK_CHECK(brevik::cli::genManTree(root, header, manDir));
  if (!markdownDir.empty()) {
    // The Markdown pages are kept in the repository: no date, so they change only with the tree.
    auto undated = header;
    undated.date.clear();
    BREVIK_CHECK(brevik::cli::genMarkdownPages(root, undated, markdownDir));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::string manDir, markdownDir, date;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    std::string* target = arg == "--man"        ? &manDir
                          : arg == "--markdown" ? &markdownDir
                          : arg == "--date"     ? &date
                                                : nullptr;
    if (target == nullptr || i + 1 >= argc) {
      std::cerr << "usage: cluster-docgen [--man DIR] [--markdown DIR] [--date DATE]\n";
      return 1;
    }
    *target = argv[++i];
  }
  if (auto r = generate(manDir, markdownDir, date); !r) {
    std::cerr << "cluster-docgen: " << r.error().message() << "\n";
    return 1;
  }
  return 0;
}
