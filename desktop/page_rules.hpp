// What the app's web views allow: the app's own loading page and its
// content security policy, which addresses a page's new-window request
// hands to the system's opener, and which pages may use the microphone.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ax::desktop {

// The scheme the app serves its own page under, and that page's address.
constexpr std::string_view kAppScheme = "pelorcast-app";
constexpr std::string_view kLoadingPageAddress = "pelorcast-app://app/index.html";

// The loading page (276 bytes, no script) and its policy.
std::string_view loading_page();
std::string_view loading_page_csp();

// A page asked for a new window or tab: only http and https addresses are
// handed to the system's opener; anything else opens nothing.
bool opens_in_system_browser(std::string_view address);

// "scheme://host:port" of an absolute http(s) address; none otherwise.
std::optional<std::string> web_origin(std::string_view address);
// The microphone is granted only to pages of the host's own origin
// http://127.0.0.1:<port>.
bool media_allowed(std::string_view page_address, std::string_view host_url);

}  // namespace ax::desktop
