// Failures as values. Every operation that can fail for a reason a person
// should hear about returns Result<T>: either the value or an Error holding a
// short snake_case code ("not_found", "bad_path") and a sentence for the
// person ("That file is not in the session's folder."). No exceptions cross a
// module boundary; the front door turns an Error into the JSON error answer.
//
// Thread safety: plain values, safe to copy and move between threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace ax {

struct Error {
  std::string code;     // snake_case, stable: callers and screens match on it
  std::string message;  // a sentence for a person; may be empty
};

template <class T>
using Result = std::expected<T, Error>;

// Result<void> reads better as Status at call sites that only succeed or fail.
using Status = std::expected<void, Error>;

// The sentence of what the host refuses once its stop has begun.
inline constexpr std::string_view kHostStoppingText = "Pelorcast is stopping.";

inline std::unexpected<Error> fail(std::string code, std::string message = {}) {
  return std::unexpected<Error>(Error{std::move(code), std::move(message)});
}

}  // namespace ax
