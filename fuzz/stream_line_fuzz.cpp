// One line of Claude Code's stream-json output through every reader the
// run's line handling applies. A line the one-scan text-delta reader takes
// must mean the same text to the full reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "claude_stream/stream_lines.hpp"
#include "common/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As the run's reader hands lines on: valid UTF-8, else decoded lossily.
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string raw = ax::is_valid_utf8(bytes) ? std::string(bytes) : ax::decode_utf8_lossy(bytes);
  auto quick = ax::quick_text_delta(raw);
  auto line = ax::parse_lenient(raw);
  if (quick) {
    if (!line) std::abort();
    auto full = ax::stream_text_delta(*line);
    if (quick->empty() ? full.has_value() : full != quick) std::abort();
  }
  if (!line || !line->is_object()) return 0;
  (void)ax::result_line_ok(*line);
  (void)ax::dump_compact(ax::result_event(*line));
  (void)ax::result_failure_text(*line);
  (void)ax::assistant_failure_text(*line);
  (void)ax::api_retry_auth_failure(*line);
  if (auto delta = ax::stream_text_delta(*line)) (void)ax::partial_event(*delta);
  (void)ax::stream_message_start(*line);
  if (const ax::Json* servers = ax::json_at(*line, "mcp_servers"); servers && servers->is_array())
    (void)ax::mcp_event(*servers);
  (void)ax::json_block_texts(ax::json_at(*line, "content"));
  return 0;
}
