// Patches as the API server applies them: JSON merge patch (RFC 7386), JSON patch (RFC 6902)
// and strategic merge patch for the core kinds served here (maps merge; lists merge by key for
// the fields that declare one — ownerReferences by uid, conditions by type, containers by name —
// finalizers merge as a set; directives $patch, $retainKeys, $setElementOrder and
// $deleteFromPrimitiveList are understood).
#pragma once

#include <string_view>

#include "util/error.hpp"
#include "util/yamljson.hpp"

namespace sim {

// Each returns the patched copy of `target`, or a BadRequest / Invalid error for a malformed
// patch or a failed JSON-patch operation.
[[nodiscard]] brevik::Result<brevik::Json> applyMergePatch(const brevik::Json& target,
                                                           std::string_view patch);
[[nodiscard]] brevik::Result<brevik::Json> applyJsonPatch(const brevik::Json& target,
                                                          std::string_view patch);
[[nodiscard]] brevik::Result<brevik::Json> applyStrategicMergePatch(const brevik::Json& target,
                                                                    std::string_view patch);

}  // namespace sim
