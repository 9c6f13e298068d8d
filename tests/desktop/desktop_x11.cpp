/*
 * Sends a window the message a window manager sends to close it, over an X connection opened for
 * that one call; without AX_PELORCAST_BIN it does nothing and returns false.
 */
#include <stdlib.h>

#include <string>

#ifdef AX_PELORCAST_BIN
#include <X11/Xlib.h>
#endif

namespace ax::desktop::doubles {

bool send_close_request(const std::string& display_name, const std::string& xauthority, unsigned long window) {
#ifndef AX_PELORCAST_BIN
  (void)display_name;
  (void)xauthority;
  (void)window;
  return false;
#else
  ::setenv("XAUTHORITY", xauthority.c_str(), 1);
  // Xlib looks up the display's cookie through XAUTHORITY, so the variable has to be set before
  // this call.
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
  XFlush(display);
  XCloseDisplay(display);
  return sent;
#endif
}

}  // namespace ax::desktop::doubles
