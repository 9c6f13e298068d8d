// Reading the end of the host's log and masking tokens and keys in every
// line shown to a person (service reports, diagnoses, remote logs).
// Thread safety: free functions; the patterns are compiled once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ax {

// Masks query values of t/token/key, Bearer credentials and the two
// Anthropic key variables' values with "…"; the name part stays.
std::string redact_tokens_in_text(std::string_view text);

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
