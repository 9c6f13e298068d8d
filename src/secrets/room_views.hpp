// How the secret rooms show people and their devices to the screens: the
// order people are listed in and the fixed shape of a device.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

#include "common/json.hpp"

namespace ax {

// True when `a` comes before `b`: by their `name` texts (missing or not a
// text: the empty text) lower-cased, then the byte-wise greater raw text
// first ("alice" before "Alice" before "bob"). A strict weak order, for a
// stable sort: people of the same name keep their order.
bool by_name_then_raw(const Json& a, const Json& b);

// The devices of the first entry of `persons` whose `user` is `user`, each
// as {id, name, platform, code, verified, changed} (missing ones null, the
// two marks false); [] when nobody matches or the entry has no devices.
Json devices_of_person(const Json& persons, std::string_view user);

}  // namespace ax
