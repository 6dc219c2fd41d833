#pragma once
// Which pages the window may show. The bridge's message handlers cannot tell which frame sent
// a message, so the window must never hold a page (or any frame) of another origin: every
// navigation away from the app's own origin is refused, and a link the user clicked to the web,
// mail or phone goes to the system's handler instead.
#include <string>
#include <string_view>

namespace veltra::gtk {

// "scheme://host[:port]" in lower case, without the scheme's default port; empty when the URL
// has no host (about:, data:, file: without host…) or cannot be parsed.
std::string origin_of(std::string_view url);

enum class NavigationVerdict { Allow, Refuse, OpenExternally };

struct NavigationRequest {
  std::string_view url;
  bool user_gesture = false;  // a click or key press started it
};

NavigationVerdict decide_navigation(std::string_view app_origin, const NavigationRequest& request);

}  // namespace veltra::gtk
