// Lines of a Claude Code transcript as other programs write them: each line
// read as the history and the follower read it, into its screen entry.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.hpp"
#include "transcripts/transcript_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view piece : ax::split_keeping_empty(text, '\n')) {
    auto line = ax::parse_lenient(piece);
    if (!line) continue;
    for (bool keep : {false, true}) {
      if (auto entry = ax::transcript_line_to_entry(*line, keep)) (void)ax::dump_compact(*entry);
    }
  }
  (void)ax::shorten_text(text, 80);
  return 0;
}
