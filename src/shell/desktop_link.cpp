/*
 * Accepts lines from the desktop app and does nothing with them.
 */
#include "shell/desktop_link.hpp"

namespace ax {

void DesktopLink::handle_app_line(std::string_view) {}

}  // namespace ax
