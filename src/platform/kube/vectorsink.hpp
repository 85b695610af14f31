// The list reader's sink for callers that want the items as a vector.
#pragma once

#include <utility>
#include <vector>

#include "kube/listread.hpp"

namespace brevik::kube {

// An ItemSink that keeps every item, in order; a restart empties it.
class VectorSink final : public ItemSink {
 public:
  Result<void> item(Json&& item) override {
    items_.push_back(std::move(item));
    return {};
  }
  void restart() override { items_.clear(); }
  // The items received, handed over.
  std::vector<Json> take() && { return std::move(items_); }

 private:
  std::vector<Json> items_;
};

}  // namespace brevik::kube
