// The design system a page of a space gets when it is published or
// previewed: the kit the page asks for (its hint) or the space's own, and a
// notice sentence whenever that is not what was asked for. A team space
// always uses its team's design system (its admins' default in
// Vellichord); the personal space the person's choice. Whenever Vellichord
// cannot deliver, the built-in design system takes its place, so the
// answer is always a kit.
//
// A failure of the space's own design system is kept as the space's notice
// record until a later resolution fetches it; notices about a hint are only
// answered.
//
// Thread safety: a coroutine per call; it holds no lock across its calls.
#pragma once

#include <optional>
#include <string>

#include "page_ds/design_kit.hpp"
#include "page_ds/vellichord_client.hpp"

namespace ax {

struct ResolvedDesign {
  DesignKit kit;
  std::optional<std::string> notice;
};

// `hint`: a design's name or identifier (with or without "vlch:"), a
// built-in name, "auto" or nothing; `space`: "personal" (or "") or a team.
Task<ResolvedDesign> page_guide_for_space(std::shared_ptr<VellichordLink> link, std::optional<std::string> hint,
                                          std::string space);

}  // namespace ax
