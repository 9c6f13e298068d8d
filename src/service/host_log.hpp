// Reading the end of the host's log and masking tokens and keys in every
// line shown to a person (service reports, diagnoses, remote logs).
// Thread safety: free functions; the patterns are compiled once, the
// values kept out of the logs are behind a lock of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ax {

// Masks with "…", the name part kept: query values of t/token/key, Bearer
// credentials, the two Anthropic key variables' values, the string values
// of JSON members whose name ends in "token", "secret", "password" or
// "key" (any case; a far host's host.json, an OAuth answer), and every
// value kept out of the logs below, wherever it stands.
std::string redact_tokens_in_text(std::string_view text);

// The values masked wherever they appear, whatever their form: the host's
// access token and the bearers of its live runs. A value is added when it
// comes to exist and removed when it stops granting anything; values
// shorter than 16 bytes are not kept (they could be ordinary words).
// Thread safety: any thread.
void keep_out_of_logs(std::string value);
void let_into_logs(const std::string& value);

// The last meaningful lines (at most 5) of the last 16 KiB of the log, after
// its last "--- " start marker; empty when the log was not written since
// shortly (2 s) before `since_ms`.
std::vector<std::string> tail_host_log(const std::filesystem::path& path, std::optional<std::uint64_t> since_ms);
std::vector<std::string> recent_log_lines(std::string_view text);
// Journal and unit-check output cleaned into lines (no limit).
std::vector<std::string> journal_lines(std::string_view text);

// Splits at "\n", removing one "\r" at each line's end.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace ax
