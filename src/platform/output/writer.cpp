/*
 * Renders rows or a single JSON value to a stream as JSON, YAML or text. The row writer collects
 * rows and writes nothing until Render, which picks the form from the format string; the object
 * writer gets its value at construction. RenderList instead writes a list item by item, without
 * building the whole array first. The writers keep a reference to the stream, so it must outlive
 * them.
 */
#include "output/writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "output/table.hpp"
#include "util/text.hpp"

namespace brevik::output {

OutputWriter::~OutputWriter() = default;

OutputWriterOption WithAutoStringify() {
  return OutputWriterOption{[](OutputWriterSettings& s) { s.autoStringify = true; }};
}

namespace {

// A strict dump throws on invalid UTF-8. The exception's message then takes the place of the JSON
// text, so the caller's rendering goes on.
std::string dumpJson(const Json& v) {
  try {
    return v.dump(2);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Rows are matched to keys by position alone, and the two may be set in either order before
// Render. Rows stay stored after rendering, so a second Render writes them again.
class RowWriter final : public OutputWriter {
 public:
  RowWriter(std::ostream& out, std::string format, OutputWriterSettings settings,
            std::vector<std::string> keys)
      : out_(out), format_(std::move(format)), settings_(settings), keys_(std::move(keys)) {}

  void AddRow(std::vector<Json> values) override {
    // Stringifying here also affects JSON and YAML, where a number then appears as a string. The
    // text forms stringify their values in any case.
    if (settings_.autoStringify) {
      for (auto& v : values) v = stringify(v);
    }
    values_.push_back(std::move(values));
  }
  void MarkDynamicKeys(std::vector<std::string> keys) override { dynamicKeys_ = std::move(keys); }
  void SetKeys(std::vector<std::string> keys) override { keys_ = std::move(keys); }

  void Render() override {
    if (format_ == JSONOutputType) {
      out_ << dumpJson(json::sortedKeys(dataList()));
    } else if (format_ == YAMLOutputType) {
      out_ << yaml::dump(json::sortedKeys(dataList()));
    } else if (format_ == ListTableOutputType) {
      renderListTable();
    } else {
      // Any other format falls back to the text table, whereas ObjectWriter reports it as invalid.
      renderTextTable();
    }
    out_.flush();
  }

 private:
  Json dataList() {
    // "Disk Size" becomes "disk_size". The keys are changed in place, and a repeated call leaves
    // them as they are.
    for (auto& k : keys_) k = text::toLower(text::replaceAll(k, " ", "_"));
    Json data = Json::array();
    for (const auto& row : values_) {
      Json m = Json::object();
      // Values beyond the last key are dropped, and a short row simply lacks the remaining keys.
      // When two keys become equal, the later value wins.
      for (size_t i = 0; i < row.size() && i < keys_.size(); ++i) m[keys_[i]] = row[i];
      data.push_back(std::move(m));
    }
    return data;
  }

  // Turns the table on its side: each key gets one line, followed by its values from the rows
  // joined with commas.
  void renderListTable() {
    size_t width = 10;
    // The 2 leaves room for the colon and one blank. A longest key of 12 bytes gives a width of
    // 14, while short keys share the minimum of 10.
    for (const auto& k : keys_) width = std::max(width, k.size() + 2);
    for (size_t c = 0; c < keys_.size(); ++c) {
      std::vector<std::string> vals;
      for (const auto& row : values_) {
        if (c < row.size()) vals.push_back(stringify(row[c]));
      }
      out_ << "  " << fmt::format("{:<{}}", keys_[c] + ":", width) << "   "
           << text::join(vals, ", ") << "\n";
    }
  }

  bool isDynamic(const std::string& key) const {
    return std::find(dynamicKeys_.begin(), dynamicKeys_.end(), key) != dynamicKeys_.end();
  }

  // Leaves out dynamic columns that have nothing to show, then renders the rest. The reduced keys
  // and rows replace the stored ones, so rows added after this must follow the reduced columns.
  void renderTextTable() {
    std::vector<size_t> kept;
    for (size_t c = 0; c < keys_.size(); ++c) {
      // The key must equal the marked one exactly, including case; upper case is applied only to
      // the header later.
      if (!isDynamic(keys_[c])) {
        kept.push_back(c);
        continue;
      }
      bool anyValue = false;
      for (const auto& row : values_) {
        // Only a missing cell or an empty string counts as no value; null, 0 and false keep the
        // column. With no rows, a dynamic column is dropped.
        if (c < row.size() && !(row[c].is_string() && row[c].get<std::string>().empty())) {
          anyValue = true;
          break;
        }
      }
      if (anyValue) kept.push_back(c);
    }
    std::vector<std::string> keys;
    for (size_t c : kept) keys.push_back(keys_[c]);
    std::vector<std::vector<Json>> values;
    for (const auto& row : values_) {
      std::vector<Json> r;
      // Short rows are filled with empty strings, so each row ends up with one cell per kept
      // column.
      for (size_t c : kept) r.push_back(c < row.size() ? row[c] : Json(""));
      values.push_back(std::move(r));
    }
    keys_ = std::move(keys);
    values_ = std::move(values);

    std::vector<std::string> header;
    for (const auto& k : keys_) header.push_back(text::toUpper(k));
    std::vector<std::vector<std::string>> rows;
    for (const auto& row : values_) {
      std::vector<std::string> r;
      for (const auto& v : row) r.push_back(stringify(v));
      rows.push_back(std::move(r));
    }
    out_ << renderTable(header, rows);
  }

  std::ostream& out_;
  std::string format_;
  OutputWriterSettings settings_;
  std::vector<std::string> keys_;
  std::vector<std::string> dynamicKeys_;
  std::vector<std::vector<Json>> values_;
};

// Writes its value with the keys in the order the value holds them, without the sorting RowWriter
// does. The row methods do not throw on misuse but put a message into the output itself.
class ObjectWriter final : public OutputWriter {
 public:
  ObjectWriter(std::ostream& out, std::string format, Json value)
      : out_(out), format_(std::move(format)), value_(std::move(value)) {}

  void AddRow(std::vector<Json>) override {
    out_ << "Programming error, attempt to add rows to object output\n";
  }
  void MarkDynamicKeys(std::vector<std::string>) override {
    out_ << "Programming error, attempt to mark dynamic headers to object output\n";
  }
  void SetKeys(std::vector<std::string>) override {
    out_ << "Programming error, attempt to add headers to object output\n";
  }
  void Render() override {
    if (format_ == JSONOutputType) {
      out_ << dumpJson(value_);
    } else if (format_ == YAMLOutputType) {
      out_ << yaml::dump(value_);
    } else {
      out_ << "Invalid output format: " << format_ << "\n";
    }
    out_.flush();
  }

 private:
  std::ostream& out_;
  std::string format_;
  Json value_;
};

}  // namespace

// Calls item once per index, in ascending order, and writes each result before asking for the
// next, so only one element is held at a time.
void RenderList(std::ostream& out, std::string_view format, size_t count,
                const std::function<Json(size_t)>& item) {
  // An empty list would leave the loop without output, so it goes through the object writer as an
  // empty array. Formats other than JSON and YAML go there for its error line.
  if (count == 0 || (format != JSONOutputType && format != YAMLOutputType)) {
    NewObjectWriter(out, std::string(format), Json::array())->Render();
    return;
  }
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (format == YAMLOutputType) {
      // Items of a block sequence are written independently of each other.
      text = yaml::dump(Json::array({item(i)}));
    } else {
      // An element of an indented array is its own dump moved in by one level; strings never
      // hold a raw line break.
      text = i == 0 ? "[\n  " : ",\n  ";
      const std::string element = dumpJson(item(i));
      for (char c : element) {
        text += c;
        // An inner line of the element indented by 2 ends up indented by 4, as it would be in a
        // dump of the whole array.
        if (c == '\n') text += "  ";
      }
      // The last element closes the array, with no line break after the bracket.
      if (i + 1 == count) text += "\n]";
    }
    out << text;
  }
  out.flush();
}

std::unique_ptr<OutputWriter> NewOutputWriterWithOptions(std::ostream& out, std::string format,
                                                         std::vector<OutputWriterOption> options,
                                                         std::vector<std::string> keys) {
  OutputWriterSettings settings;
  // Options apply in order, so a later one can override an earlier one. An option without a
  // function is skipped.
  for (auto& o : options) {
    if (o.apply) o.apply(settings);
  }
  return std::make_unique<RowWriter>(out, std::move(format), settings, std::move(keys));
}

std::unique_ptr<OutputWriter> NewObjectWriter(std::ostream& out, std::string format, Json value) {
  return std::make_unique<ObjectWriter>(out, std::move(format), std::move(value));
}

}  // namespace brevik::output
