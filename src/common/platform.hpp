// The system this host is built for, chosen when it is compiled, and the
// desktop programs that system hands things to.
//
// The operations that differ between the systems keep one name, one
// argument list and one result; where only their rules differ (which
// program, which arguments, which folder), the rule takes the system as a
// value, so both forms are compiled and tested in every build, and the
// running host passes `kHostPlatform`.
//
// Thread safety: constants and pure functions.
#pragma once

#include <string>

namespace ax {

enum class HostPlatform { linux_desktop, macos };

#if defined(__APPLE__)
inline constexpr HostPlatform kHostPlatform = HostPlatform::macos;
#else
inline constexpr HostPlatform kHostPlatform = HostPlatform::linux_desktop;
#endif

// The programs that hand a file, a link or a terminal to the person's
// desktop. Tests put stand-ins in their places.
struct DesktopPrograms {
  HostPlatform form = kHostPlatform;
  std::string opener;         // "xdg-open" (Linux), "open" (macOS), on PATH
  std::string terminal;       // "sh" running the terminal programs (Linux), "/usr/bin/osascript" (macOS)
  std::string computer_name;  // "/usr/sbin/scutil" (macOS); empty where the system has none
};

inline DesktopPrograms desktop_programs(HostPlatform form) {
  if (form == HostPlatform::macos) return {form, "open", "/usr/bin/osascript", "/usr/sbin/scutil"};
  return {form, "xdg-open", "sh", ""};
}

// This build's programs.
inline DesktopPrograms host_desktop_programs() { return desktop_programs(kHostPlatform); }

}  // namespace ax
