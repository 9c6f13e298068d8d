// Uses of shared secrets, told to their owners: when a session here uses a
// secret a teammate shared with the person, the use is sealed to each of
// the owner's devices and posted to the room; the owner's room sync pass
// fetches the reports sealed to its device and adds them to the usage log,
// beside the uses made on the owner's own computers.
//
//   GET  /v1/secrets/<room>?device=<d>               {ownerDevices: [{id, pk}]}
//   POST /v1/secrets/<room>/usage                    {envelopes: [{device, env}], fromPk}
//   GET  /v1/secrets/<room>/usage?device=<d>&since=<seq>
//        {usage: [{seq, fromPk, env, by}], members, people, team}
//
// A report is {name, at, tool, detail, ok, why, by} sealed with the
// associated data "vq-secret-use-v1 <room>". The owner keeps the highest
// sequence number seen per room under "usage.cursor.<room>"; a report
// becomes a usage row with the device "report:<seq>", so the same report
// fetched twice is one row.
//
// Thread safety: both run as tasks of their own, side by side; vault reads
// and writes take the vault lock for one step each, never across a
// request.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "secrets/secrets_service.hpp"

namespace ax {

inline constexpr std::string_view kUsageLabel = "vq-secret-use-v1";

// "vq-secret-use-v1 <room>".
std::string usage_report_context(std::string_view room);

// Adds to `names` (person id → display name) each object of `people`: its
// "name" when a non-empty text, else its "email" when one; objects with
// neither are skipped, a later one replaces an earlier one.
void collect_people_names(std::map<std::string, std::string>& names, const Json& people);

// The report of one use of `secret` (a copy shared with the person) sent to
// the owner's devices. Nothing is told or retried when it fails: the use
// stays in this computer's own log.
Task<void> report_secret_use(std::shared_ptr<SecretsService> service, SecretRow secret, UseRow use);

// The room sync pass's fetch of the reports about the person's own shared
// secrets. Never fails the pass: a request that fails leaves the cursor to
// ask again next time; reports that do not open are passed over for good.
Task<void> pull_usage_reports(std::shared_ptr<SecretsService> service, std::string me);

}  // namespace ax
