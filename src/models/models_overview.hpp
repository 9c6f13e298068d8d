// What the models settings screen shows for one space: the profiles that
// can be chosen there with their values, the default choice, the Claude
// Code settings, the providers a custom model can start from, and every
// custom profile with the spaces it is usable in.
//
// Thread safety: free functions; models_overview reads models.json and the
// Claude accounts on the blocking pool and asks the key store once
// (show_keys).
#pragma once

#include <optional>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "models/model_profiles.hpp"
#include "models/space_team.hpp"

namespace ax {

// The nine provider presets a custom model can start from, in a fixed
// order: {id, label, baseUrl, model, authEnv} (and `models` for the
// Anthropic one). Built anew at each call.
Json model_provider_table();

// {profiles, problems, effortChoices, permissionModes, defaults, space,
// claudePath, claudeEnv, presets, keyStore, customModels}. Never fails:
// entries that cannot be read show only in `problems`, and so does a
// models.json whose read did not finish (what was last read whole of it is
// shown meanwhile); so does a key file whose read did not finish (each
// profile's `hasKey` then as last read whole or written); a Keychain that
// cannot be asked counts as holding no key.
Task<Json> models_overview(ModelsStore store, std::optional<SpaceTeam> space);

}  // namespace ax
