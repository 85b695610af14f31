// Streamed list answers (kube/listread): every list of the Supervisor is decoded piece by piece
// while it arrives. However the answer is cut into pieces, the items, the metadata and the
// verdict are those of the answer read in one piece; it takes a text exactly when a whole-document
// parse takes it, and with nothing masked the items are those that parse finds.
#include <algorithm>
#include <span>
#include <vector>

#include "input.hpp"
#include "kube/listread.hpp"
#include "kube/objects.hpp"
#include "util/yamljson.hpp"

namespace kube = brevik::kube;
using brevik::Json;

namespace {

class Pieces final : public kube::BodySource {
 public:
  Pieces(std::string_view text, size_t size) : text_(text), size_(std::max<size_t>(size, 1)) {}
  brevik::Result<std::string_view> next() override {
    std::string_view piece = text_.substr(0, size_);
    text_.remove_prefix(piece.size());
    return piece;
  }

 private:
  std::string_view text_;
  size_t size_;
};

struct Outcome {
  bool ok = false;
  std::string error;
  std::vector<Json> items;
  Json meta;
};

Outcome decode(std::string_view text, size_t pieceSize, const kube::FieldMask& mask) {
  Pieces source(text, pieceSize);
  Outcome out;
  auto meta = kube::decodeList(source, mask, [&](Json&& item) -> brevik::Result<void> {
    out.items.push_back(std::move(item));
    return {};
  });
  out.ok = meta.has_value();
  if (meta) {
    out.meta = Json{{"rv", meta->resourceVersion}, {"continue", meta->continueToken},
                    {"raw", meta->raw}};
  } else {
    out.error = meta.error().message();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t pieceSize = 1 + data[0] % 64;
  const bool masked = data[1] & 1;
  const std::string_view text = fuzz::text(data + 2, size - 2);
  const kube::FieldMask mask = masked ? kube::FieldMask({{"metadata", "name"},
                                                         {"status", "conditions", "type"}})
                                      : kube::FieldMask();

  const Outcome whole = decode(text, text.size(), mask);
  const Outcome cut = decode(text, pieceSize, mask);
  FUZZ_CHECK(whole.ok == cut.ok, whole.error + " | " + cut.error);
  if (!whole.ok) return 0;
  FUZZ_CHECK(whole.items == cut.items, Json(cut.items).dump());
  FUZZ_CHECK(whole.meta == cut.meta, cut.meta.dump());

  // The reader checks the form of what it skips: it takes a text exactly when a whole-document
  // parse takes it (an object; deeper nesting than the reader takes is refused on its own).
  auto doc = brevik::json::parse(text);
  const bool tooDeep = whole.error.ends_with("nested too deeply");
  if (doc && doc->is_object() && !tooDeep) FUZZ_CHECK(whole.ok, whole.error);
  if (whole.ok) FUZZ_CHECK(doc.has_value(), doc.error().message());
  if (!masked && doc && doc->is_object() && doc->contains("items") && (*doc)["items"].is_array()) {
    FUZZ_CHECK(Json((*doc)["items"]) == Json(whole.items), doc->dump());
  }

  // Values read at paths: the same verdict, and each value that of the item read whole.
  static const std::vector<std::vector<std::string_view>> paths = {
      {"metadata", "name"}, {"status", "conditions"}, {"spec", "a", "b"}};
  static const kube::FieldPaths fieldPaths(paths);
  Pieces source(text, pieceSize);
  std::vector<Json> items;
  if (!masked) items = whole.items;
  size_t n = 0;
  auto fields = kube::decodeListFields(source, fieldPaths, [&](const kube::ItemFields& f) {
    if (!masked && n < items.size()) {
      for (size_t i = 0; i < paths.size(); ++i) {
        const Json* want = kube::at(items[n], std::span<const std::string_view>(paths[i]));
        const Json* got = f.at(i);
        FUZZ_CHECK((got == nullptr) == (want == nullptr), items[n].dump());
        if (got && want) FUZZ_CHECK(*got == *want, items[n].dump());
      }
    }
    ++n;
    return brevik::Result<void>();
  });
  FUZZ_CHECK(fields.has_value() == whole.ok, whole.error);
  if (whole.ok) FUZZ_CHECK(n == whole.items.size(), std::to_string(n));
  return 0;
}
