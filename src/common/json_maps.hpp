// The strict JSON reader for records that hold maps: as `parse_strict`,
// except that inside an object that is the value of a member named in
// `maps` a repeated member is no error and the later value wins (at the
// place of the first).
//
// Thread safety: a free function without state.
#pragma once

#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace ax {

Result<Json> parse_strict_with_maps(std::string_view text, StrictJsonOptions options,
                                    const std::vector<std::string_view>& maps);

}  // namespace ax
