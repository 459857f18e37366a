#pragma once
// The web view's microphone and camera: the front end's own origin gets them without a prompt,
// every other page that asks is refused. Only for builds with the window (GTK and WebKitGTK).
#include <string>

#include <webkit2/webkit2.h>

namespace velk::gui {

// Turns on media capture in `view` and answers its user-media permission requests by the origin
// of `front_end_url`; other kinds of request are left to WebKit.
void guard_user_media(WebKitWebView* view, const std::string& front_end_url);

}  // namespace velk::gui
