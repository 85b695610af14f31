// Seed corpus from the YAML test fixtures: every document of every file given, written on its own
// as YAML (OUT/yaml/) and as JSON (OUT/json/), and a Kubernetes list of each file's documents as
// JSON (OUT/json/). Used by scripts/fuzz.sh; not a fuzz target.
//
//   fuzz_seeds OUT FILE...
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "util/yamljson.hpp"

namespace fs = std::filesystem;
using brevik::Json;

namespace {

void write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: fuzz_seeds OUT FILE...\n";
    return 2;
  }
  const fs::path out = argv[1];
  fs::create_directories(out / "yaml");
  fs::create_directories(out / "json");
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    auto docs = brevik::yaml::parseAll(buf.str());
    if (!docs) {
      std::cerr << argv[i] << ": " << docs.error().message() << "\n";
      continue;
    }
    const std::string stem = fs::path(argv[i]).parent_path().parent_path().filename().string() +
                             "-" + fs::path(argv[i]).stem().string();
    Json list = {{"apiVersion", "v1"}, {"kind", "List"}, {"items", Json::array()}};
    for (size_t d = 0; d < docs->size(); ++d) {
      const Json& doc = (*docs)[d];
      const std::string name = stem + "-" + std::to_string(d);
      write(out / "yaml" / (name + ".yaml"), brevik::yaml::dump(doc));
      write(out / "json" / (name + ".json"), doc.dump());
      list["items"].push_back(doc);
    }
    write(out / "json" / (stem + "-list.json"), list.dump());
  }
  return 0;
}
