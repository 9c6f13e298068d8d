// What a run's start body says of its session browser: the browser
// session (the name of its profile folder under browser/sessions), whether
// the run gets the browser, and whether its window stays hidden.
#pragma once

#include <string>

namespace ax {

struct BrowserChoice {
  std::string session;
  bool enabled = false;
  bool headless = true;
};

// The person's settings of the session browser (browser.json): whether
// sessions get it, and its window: "auto", "headless" or "headed".
struct BrowserSettings {
  bool enabled = true;
  std::string window = "auto";
};

}  // namespace ax
