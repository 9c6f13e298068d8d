// The host's access token, kept in host.json in the data folder as
// {"token": "..."}. Every screen presents it; the sub-commands that talk to
// a running host read it from that file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace ax {

// At least 32 characters, all of A-Z a-z 0-9 "-" "_".
bool is_usable_access_token(std::string_view token);

// The stored token when usable; else a new one (32 random bytes, base64url
// without padding: 43 characters) written to host.json (two-space indented,
// final newline). A failed write fails ("token_not_saved", "The host's
// access token could not be kept: Could not write ..."): a host must not
// run with a token nothing else can read. A file there whose read did not
// finish is left as it is and fails too ("token_not_read", "The host's
// access token could not be read: ..."). A file read whole that gives no
// usable token (cut short, not JSON, not UTF-8, larger than 1 MiB), and a
// named pipe or another special file in its place, is set aside as
// "host.unreadable-<ms>.json" first, the log naming the copy
// (common/state_file.hpp); when it cannot be moved nothing is written over
// it and the start fails ("token_not_saved"). Either way the token is kept out
// of the logs (service/host_log.hpp).
Result<std::string> load_or_make_access_token(const std::filesystem::path& data_dir);

}  // namespace ax
