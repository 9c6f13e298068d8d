#include "connectors/connection_names.hpp"

#include <algorithm>

#include <re2/re2.h>

namespace ax {

bool is_valid_connection_name(std::string_view name) {
  static const RE2 kPattern("^[a-z][a-z0-9-]{0,31}$");
  return RE2::FullMatch(name, kPattern) &&
         std::find(kReservedConnectionNames.begin(), kReservedConnectionNames.end(), name) ==
             kReservedConnectionNames.end();
}

}  // namespace ax
