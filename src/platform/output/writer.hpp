// The output writer every listing goes through: a row writer (text table, list table, JSON,
// YAML) and an object writer (JSON, YAML) behind one interface.
//
//   auto w = output::NewOutputWriterWithOptions(std::cout, format, {}, {"NAME", "STATUS"});
//   w->AddRow({"c1", "running"});
//   w->Render();
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/yamljson.hpp"

namespace brevik::output {

// Output formats.
inline constexpr std::string_view TableOutputType = "table";
inline constexpr std::string_view ListTableOutputType = "listtable";
inline constexpr std::string_view JSONOutputType = "json";
inline constexpr std::string_view YAMLOutputType = "yaml";

class OutputWriter {
 public:
  virtual ~OutputWriter();
  // Appends one row (one value per column).
  virtual void AddRow(std::vector<Json> values) = 0;
  // Columns that are left out of the text table when every row has an empty text there.
  virtual void MarkDynamicKeys(std::vector<std::string> keys) = 0;
  // Prints to the writer's stream.
  virtual void Render() = 0;
  // Replaces the column names.
  virtual void SetKeys(std::vector<std::string> keys) = 0;
};

struct OutputWriterSettings {
  bool autoStringify = false;
};
struct OutputWriterOption {
  std::function<void(OutputWriterSettings&)> apply;
};
// Every value added is converted to its natural text form first.
OutputWriterOption WithAutoStringify();

// A row writer; options are applied in order.
std::unique_ptr<OutputWriter> NewOutputWriterWithOptions(std::ostream& out, std::string format,
                                                         std::vector<OutputWriterOption> options,
                                                         std::vector<std::string> keys);
inline std::unique_ptr<OutputWriter> NewOutputWriter(std::ostream& out, std::string format,
                                                     std::vector<std::string> keys) {
  return NewOutputWriterWithOptions(out, std::move(format), {}, std::move(keys));
}
// An object writer for the whole value ("json" or "yaml").
std::unique_ptr<OutputWriter> NewObjectWriter(std::ostream& out, std::string format, Json value);

// Writes a list of `count` values, item(i) for each, exactly as the object writer writes the whole
// list in "json" or "yaml", one value at a time: no document of the whole list is built.
void RenderList(std::ostream& out, std::string_view format, size_t count,
                const std::function<Json(size_t)>& item);

// The natural text form of a value in a cell (json::stringify).
using json::stringify;

}  // namespace brevik::output
