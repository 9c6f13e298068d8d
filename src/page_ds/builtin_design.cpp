/*
 * Builds the built-in design kit from the constant texts and turns a kit, built-in or not, into
 * the JSON answer that explains how to use it. The two functions meet in the kit's `source`: the
 * value "builtin" set by the first selects the short introduction in the second. The answer has
 * the same six keys every time, with null where there is no example or notice.
 */
#include "page_ds/builtin_design.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "page_ds/design_inline.hpp"

namespace ax {

namespace {

// Counted in bytes, not characters. It bounds the example only; the guide is sent whole.
constexpr std::size_t kExampleLimit = 60'000;

}  // namespace

// The texts are string views over constants, copied here into strings the kit owns. The wrapper
// has to stay the class that the style sheet gives the page's width and padding, and `source` the
// exact word that describe_space_design_system compares with.
DesignKit builtin_page_design_system() {
  DesignKit kit;
  kit.id = "pelorcast";
  kit.name = "Pelorcast";
  kit.source = "builtin";
  kit.css = std::string(builtin_design_css());
  kit.guide = std::string(builtin_design_guide());
  kit.example = std::string(builtin_design_example());
  kit.wrapper = "pq-page";
  kit.version = 1;
  return kit;
}

Json describe_space_design_system(const DesignKit& kit, const std::optional<std::string>& notice) {
  std::string intro;
  if (kit.source == "builtin") {
    intro = "This space's pages use Pelorcast, the built-in design system.";
  } else {
    // A kit from elsewhere needs its name and version told, and a word on its guide, which uses
    // another name for the same opt-in.
    intro = fmt::format(
        "This space's pages use the Vellichord design system \u201c{}\u201d (v{}). Declare {} (vellichord-ds works too) "
        "and Pelorcast inlines its CSS when you publish. Its guide below says vellichord: the same holds for "
        "Pelorcast pages.",
        kit.name, kit.version, kDesignOptInMeta);
  }
  Json j = Json::object();
  j["designSystem"] = design_kit_summary(kit);
  j["label"] = design_kit_label(kit);
  j["how"] = fmt::format(
      "{} Markdown pages get it automatically; an HTML page gets it when it declares {} in <head> (never paste the "
      "CSS). Every version records the design system it was made with.",
      intro, kDesignOptInMeta);
  j["guide"] = kit.guide;
  if (kit.example) {
    // An example of exactly 60,000 bytes is sent whole. A longer one is cut first and then given
    // the marker, 13 bytes in UTF-8, so the result can reach 60,013 bytes. The marker is an HTML
    // comment and does not show when the example is rendered.
    if (kit.example->size() > kExampleLimit) {
      j["example"] = std::string(cut_utf8_bytes(*kit.example, kExampleLimit)) + "\n<!-- \u2026 -->";
    } else {
      j["example"] = *kit.example;
    }
  } else {
    // The key stays with a null value, so a reader can tell a kit without an example from one
    // whose example is an empty text.
    j["example"] = nullptr;
  }
  j["notice"] = notice ? Json(*notice) : Json(nullptr);
  return j;
}

}  // namespace ax
