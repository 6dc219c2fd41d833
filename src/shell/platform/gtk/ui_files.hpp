#pragma once
// The built UI served to the window through the app's own URI scheme: which file a request
// names, what it is, and where the UI folder is. A request never reaches outside the folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace veltra::gtk {

// The Content-Security-Policy of every response of the app's scheme. Scripts come only from the
// UI's own files: no inline script, event handler attribute, javascript: URL, eval or remote
// script; nothing is fetched or embedded from elsewhere; no plugins, no frames, and the page
// is never framed itself. Styles may be inline: the terminal writes a <style> element and the
// telemetry legend sets style attributes. The window's own scripts (the bridge, the link
// interception) and the events it delivers are injected through WebKit's API, which the policy
// does not govern. ui/index.html carries the same policy in a meta element, for the development
// server, without frame-ancestors (which a meta element cannot carry).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'; "
    "frame-ancestors 'none'";

struct UiFile {
  std::filesystem::path path;
  std::string content_type;
};

struct UiRefusal {
  int status;  // 403 outside the folder, 404 missing
  std::string reason;
};

// The file that a request path ("/", "/assets/app.js", already percent-decoded) names inside
// `root`. Symbolic links are followed and must still end inside the folder.
std::expected<UiFile, UiRefusal> resolve_ui_request(const std::filesystem::path& root,
                                                    std::string_view request_path);

std::string content_type_for(const std::filesystem::path& file);

// The UI folder: `explicit_dir` when given, else ui/ beside the executable, else the installed
// share/veltra-connect/ui; nullopt when none exists.
std::optional<std::filesystem::path> find_ui_dir(const std::optional<std::string>& explicit_dir,
                                                 const std::filesystem::path& executable_dir);

// Shown when no built UI is installed, so the window says why it is empty.
std::string missing_ui_page(const std::filesystem::path& executable_dir);

}  // namespace veltra::gtk
