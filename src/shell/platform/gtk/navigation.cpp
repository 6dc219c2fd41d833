/*
 * Decides what happens to each navigation by comparing the URL's normalized origin with the app's.
 * Parsing goes through GLib, and a URL that fails to parse yields an empty origin and an empty
 * scheme, which match nothing and end in a refusal. The functions keep no state, so a verdict
 * depends on the arguments alone.
 */
#include "shell/platform/gtk/navigation.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <memory>

namespace veltra::gtk {

namespace {

struct GUriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using GUriPtr = std::unique_ptr<GUri, GUriUnref>;

GUriPtr parse(std::string_view url) {
  std::string text(url);
  return GUriPtr(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
}

std::string lowercase(const char* text) {
  std::string out = text ? text : "";
  for (auto& c : out)
    c = g_ascii_tolower(c);
  return out;
}

// The -1 for other schemes equals GLib's "no port given", so an explicit port on such a scheme is
// kept in the origin.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

std::string scheme_of(std::string_view url) {
  auto uri = parse(url);
  return uri ? lowercase(g_uri_get_scheme(uri.get())) : std::string();
}

// Documents that take their origin from the frame that made them.
bool inherits_origin(std::string_view url) {
  return url == "about:blank" || url == "about:srcdoc";
}

}  // namespace

std::string origin_of(std::string_view url) {
  auto uri = parse(url);
  if (!uri) return {};
  std::string scheme = lowercase(g_uri_get_scheme(uri.get()));
  std::string host = lowercase(g_uri_get_host(uri.get()));
  if (host.empty()) return {};
  std::string origin = scheme + "://" + host;
  int port = g_uri_get_port(uri.get());
  if (port != -1 && port != default_port(scheme)) origin += ":" + std::to_string(port);
  return origin;
}

NavigationVerdict decide_navigation(std::string_view app_origin, const NavigationRequest& request) {
  if (inherits_origin(request.url)) return NavigationVerdict::Allow;
  // A blob: URL belongs to the origin that made it, written after the "blob:".
  std::string_view inner = request.url.starts_with("blob:") ? request.url.substr(5) : request.url;
  std::string origin = origin_of(inner);
  // The empty check matters: a URL without a host must not match an app origin that is itself
  // empty.
  if (!origin.empty() && origin == app_origin) return NavigationVerdict::Allow;
  static constexpr std::array<std::string_view, 4> kExternal = {"http", "https", "mailto", "tel"};
  std::string scheme = scheme_of(request.url);
  bool external = std::find(kExternal.begin(), kExternal.end(), scheme) != kExternal.end();
  if (external && request.user_gesture) return NavigationVerdict::OpenExternally;
  return NavigationVerdict::Refuse;
}

}  // namespace veltra::gtk
