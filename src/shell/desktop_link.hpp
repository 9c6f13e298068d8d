// The link with the desktop app, over the host's standard input and output.
#pragma once

#include <string_view>

namespace ax {

class DesktopLink {
 public:
  explicit DesktopLink(bool shell) : shell_(shell) {}
  bool shell() const { return shell_; }
  // One line of the host's standard input, in order.
  void handle_app_line(std::string_view line);

 private:
  bool shell_;
};

}  // namespace ax
