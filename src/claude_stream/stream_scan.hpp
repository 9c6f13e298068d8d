// The common kinds of stream-json lines read without a JSON tree: the line
// is checked whole and walked in place (simdjson's DOM, into buffers each
// thread keeps), and only the members the record needs are copied out.
//
// `scan_stream_line` gives exactly the record the full reader
// (stream_record.hpp: stream_line_of over parse_lenient) makes of the same
// line, or nothing when it leaves the line to that reader: for text
// simdjson does not take (it refuses some JSON the full reader takes, such
// as integers past 64 bits, and nothing the full reader refuses), for lines
// of more than 256 KiB, and for the kinds whose record keeps JSON values
// (system, result and control lines, an assistant message with a tool use
// or an error). Of duplicate members the last counts, as in the full
// reader.
//
// Thread safety: free function; each thread has its own buffers.
#pragma once

#include <optional>
#include <string_view>

#include "claude_stream/stream_record.hpp"

namespace ax {

// `line` is valid UTF-8 (as the run's reader hands lines on).
std::optional<StreamLine> scan_stream_line(std::string_view line);

}  // namespace ax
