// Hiding the values of an MCP server definition that may be secrets before
// a screen sees them: arguments, addresses, headers and free text. A hidden
// value is six bullets "••••••"; an authorisation header keeps its scheme;
// a hidden part of a URL becomes the word "PCSTMASKED". Every function here
// only ever replaces text; it never adds any of the caller's own.
//
// This is the guess-by-shape masker for server definitions and claude's
// messages. The vault's masker (secrets/secret_masker) hides the vault's
// known values and is a different tool.
//
// Thread safety: free functions; the patterns are compiled once and shared.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace ax {

inline constexpr std::string_view kMaskDots = "••••••";
inline constexpr std::string_view kUrlMaskWord = "PCSTMASKED";

// True for text shaped like a key or token: a well-known token prefix and
// more than 11 UTF-16 units, or at least 24 units of URL-safe characters
// without a path separator or a file-name ending that hold both a digit
// and a letter.
bool looks_like_secret(std::string_view text);

// "Bearer ••••••" (the scheme as written) for a value that starts with
// Bearer, Basic, Token, Digest or Bot and white space; "••••••" otherwise.
std::string mask_auth_value(std::string_view value);

// Each argument judged with the one before it: the value of a flag named
// like a secret, "--flag=value" and "NAME=value" named like one, URLs and
// secret-shaped words are hidden.
std::vector<std::string> mask_args(const std::vector<std::string>& args);

// The URL with its password (or secret-shaped user), secret-shaped path
// segments, and query and fragment values named or shaped like secrets
// replaced by "PCSTMASKED". Text without a scheme is judged as one word.
std::string mask_url(std::string_view url);

// Free text with every URL through mask_url and every word that is a
// secret-named assignment or looks like a secret hidden.
std::string mask_secrets_in_text(std::string_view text);

// An argument as text: null "null", a string itself, an array its elements
// joined by "," (null elements empty), an object "[object Object]", numbers
// and booleans their JSON text.
std::string arg_value_text(const Json& value);

// [{"name", "value"}] with each value through arg_value_text and
// mask_auth_value; a value that is not an object gives [].
Json masked_header_list(const Json& headers);
// [{"key", "value": "••••••"}] for each member.
Json masked_env_list(const Json& env);

}  // namespace ax
