// The small page the host shows in the person's browser when a sign-in or
// connect flow comes back to it (the loopback return addresses, the
// connectors' OAuth return): a title and a sentence under the product's
// icon, one self-contained HTML document (no script, no outside resource),
// light and dark.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace ax {

// The text with " & ' < > written as character references, every other
// character (non-ASCII ones too) as it is.
std::string escape_html_text(std::string_view text);

// The whole document: the title in <title> and in the heading, the message
// in a paragraph under it, both escaped.
std::string answer_page_html(std::string_view title, std::string_view message);

}  // namespace ax
