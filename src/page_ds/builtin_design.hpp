// The host's own design system, version 1: always there without any
// connector, the default of every space and the fall-back whenever another
// design system cannot be had. Its style sheet (prefix "pq"), the guide
// sessions read before they write a page, and a sample page that shows
// every part of it (the texts are in builtin_design_texts.cpp).
//
// Thread safety: pure functions over constant texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "page_ds/design_kit.hpp"

namespace ax {

// A fresh copy of the built-in kit on every call.
DesignKit builtin_page_design_system();

// The guide answer sessions and screens get for a kit:
// {"designSystem","label","how","guide","example","notice"}; the example is
// cut at 60,000 bytes (on a character boundary) and marked.
Json describe_space_design_system(const DesignKit& kit, const std::optional<std::string>& notice);

std::string_view builtin_design_css();
std::string_view builtin_design_guide();
std::string_view builtin_design_example();
// The Markdown page a design system without an example of its own is
// previewed with ("Billing API: rollout plan").
std::string_view builtin_design_sample_markdown();
inline constexpr std::string_view kDesignSampleTitle = "Billing API: rollout plan";

}  // namespace ax
