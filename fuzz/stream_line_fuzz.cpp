// One line of Claude Code's stream-json output through every reader the
// run's line handling applies. A line the one-scan delta reader or the
// in-place scan takes must make the same record from the full reader, and
// the line's bytes as they came (the one-scan reader checks their UTF-8)
// the same record as their decoded text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "claude_stream/stream_lines.hpp"
#include "claude_stream/stream_record.hpp"
#include "claude_stream/stream_scan.hpp"
#include "common/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As the run's reader hands lines on: valid UTF-8, else decoded lossily.
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string raw = ax::is_valid_utf8(bytes) ? std::string(bytes) : ax::decode_utf8_lossy(bytes);
  auto quick = ax::quick_stream_delta(raw);
  auto line = ax::parse_lenient(raw);
  if (quick) {
    if (!line) std::abort();
    auto record = ax::stream_line_of(*line);
    const auto* full = std::get_if<ax::PartialLine>(&record);
    if (full == nullptr || full->kind != quick->kind || full->text != quick->text || full->parent != quick->parent ||
        full->index != quick->index)
      std::abort();
  }
  if (auto scanned = ax::scan_stream_line(raw)) {
    if (*scanned != (line ? ax::stream_line_of(*line) : ax::StreamLine{})) std::abort();
  }
  if (auto on_bytes = ax::quick_stream_delta(bytes)) {
    if (raw != bytes || !quick || *on_bytes != *quick) std::abort();
  }
  if (ax::read_stream_line(bytes) != ax::read_stream_line(raw)) std::abort();
  if (!line || !line->is_object()) return 0;
  (void)ax::result_line_ok(*line);
  (void)ax::result_failure_text(*line);
  (void)ax::assistant_failure_text(*line);
  (void)ax::api_retry_auth_failure(*line);
  auto record = ax::stream_line_of(*line);
  if (const auto* result = std::get_if<ax::ResultLine>(&record)) (void)ax::dump_compact(ax::result_event(*result));
  if (const auto* partial = std::get_if<ax::PartialLine>(&record)) (void)ax::partial_event(partial->text);
  if (const ax::Json* servers = ax::json_at(*line, "mcp_servers"); servers && servers->is_array())
    (void)ax::mcp_event(*servers);
  (void)ax::json_block_texts(ax::json_at(*line, "content"));
  return 0;
}
