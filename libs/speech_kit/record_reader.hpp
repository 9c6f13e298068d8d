// The strict text reading of the speech library's JSON records (manifests,
// download records, the vocabulary file), whose members are then read
// through their member lists (common/json_record.hpp): keys matched exactly,
// unknown keys skipped, a missing required key or a value of the wrong type
// an error naming the key, integers whole numbers within the member's range.
//
// Thread safety: free functions without state.
#pragma once

#include <string>
#include <string_view>


#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_record.hpp"

namespace ax::speech::records {

// One JSON object: white space around it is allowed, anything else after it,
// a duplicate key or an integer outside 64 bits is an error.
Result<Json> parse_object_text(std::string_view text);

// A member list's first fault as "bad_json" naming the key with the members
// around it: missing key "files.parts.name", "size" must be an integer.
Error record_fault_error(const JsonRecordFault& fault);

}  // namespace ax::speech::records
