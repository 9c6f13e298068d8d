// The start-up move of older Claude logins into the Claude accounts.
//
// models.json may still hold logins as model profiles (`oauth` true, or a
// `configDir` of their own, and no endpoint). The migration moves each into
// claude-accounts.json as an added personal account (or onto the team or
// account that already has its folder), removes the profile, records the
// move in `accountMap` (so the old id keeps resolving) and in the defaults,
// and deletes the profile's stored key. Once, while models.json has no
// `teamLinks`, it also removes the usual login's links from every team
// folder and records that in `teamLinks`.
//
// The host runs it once at start, before its listener binds (it takes
// milliseconds), so an edit of models.json made once the host is up is never
// overwritten by it. Each file is still changed under its one lock, and
// models.json is read again under its lock before it is written, so a
// profile saved by anyone in the host meanwhile is kept. On later starts it
// only reads.
// When claude-accounts.json cannot be saved nothing else changes: the
// profiles stay in models.json (one line says so) and a later start moves
// them; a login's key is deleted only once its profile's move was saved:
// the file written, read under its lock, no longer holds it. A models.json that
// cannot be read (or a move that cannot be saved) stops the migration with
// every key kept, for the next start. A key that could not be deleted is
// said in one line and stays until a later start deletes it: each start
// deletes the keys the key store still holds under the ids accountMap
// records as moved that no profile of models.json has now. Failures to
// unlink are passed over.
//
// Thread safety: one run per host start; the file work runs on the
// blocking pool.
#pragma once

#include "common/blocking.hpp"
#include "models/model_profiles.hpp"

namespace ax {

Task<void> migrate_claude_accounts(ModelsStore store);

}  // namespace ax
