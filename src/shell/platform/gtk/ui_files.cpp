/*
 * Maps request paths to files of the built UI and finds the folder they come from. A request is
 * made relative, joined to the canonical root, checked once as text and once with links resolved,
 * and then given a content type by its extension. Failures come back as a status with a reason,
 * and the filesystem queries use error codes instead of exceptions. The folder search and the
 * fallback page work from the executable's folder.
 */
#include "shell/platform/gtk/ui_files.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <utility>

#include "config/app.hpp"

namespace veltra::gtk {

namespace fs = std::filesystem;

namespace {

// Compares whole path components, not characters: "/app/ui-old" is not inside "/app/ui", though it
// starts with the same text. The root itself counts as inside. Both paths must be normalized
// beforehand, since ".." is compared like any other name.
bool inside(const fs::path& root, const fs::path& candidate) {
  auto [root_end, candidate_end] =
      std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end());
  return root_end == root.end();
}

std::string lowercase(std::string text) {
  // The unsigned char parameter is needed because tolower is undefined for negative char values.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string escaped(const std::string& text) {
  // GLib allocates the escaped text, so it is copied and then released with g_free.
  gchar* markup = g_markup_escape_text(text.c_str(), -1);
  std::string out = markup;
  g_free(markup);
  return out;
}

}  // namespace

std::expected<UiFile, UiRefusal> resolve_ui_request(const fs::path& root,
                                                    std::string_view request_path) {
  // The system's file calls stop at a NUL, so the name checked and the name opened could differ.
  if (request_path.find('\0') != std::string_view::npos) {
    return std::unexpected(UiRefusal{403, "a NUL byte in the path"});
  }
  std::string_view relative = request_path;
  // Joining an absolute path with "/" would replace the base entirely, so "/assets/app.js" has to
  // become "assets/app.js" first. Both "" and "/" end up empty and name the start page.
  while (!relative.empty() && relative.front() == '/')
    relative.remove_prefix(1);
  std::error_code error;
  // The root must be canonical because the resolved file is compared with it below; a root reached
  // through a link would otherwise never match.
  fs::path base = fs::canonical(root, error);
  if (error) return std::unexpected(UiRefusal{404, "the UI folder is missing"});
  fs::path wanted = relative.empty() ? base / config::kStartPage : base / fs::path(relative);
  // Lexical check first ("/../" never leaves), then the real one after links are resolved.
  if (!inside(base, wanted.lexically_normal())) {
    return std::unexpected(UiRefusal{403, "outside the UI folder"});
  }
  // The weak form accepts a path whose last parts don't exist, so a missing file gets the 404
  // below and not a 403.
  fs::path real = fs::weakly_canonical(wanted, error);
  if (error || !inside(base, real)) return std::unexpected(UiRefusal{403, "outside the UI folder"});
  if (fs::is_directory(real, error)) real /= config::kStartPage;
  if (!fs::is_regular_file(real, error)) return std::unexpected(UiRefusal{404, "no such file"});
  return UiFile{real, content_type_for(real)};
}

std::string content_type_for(const fs::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // Only the last extension counts, in any case: "app.js.map" is JSON and "LOGO.PNG" is image/png.
  std::string extension = lowercase(file.extension().string());
  for (const auto& [known, type] : kTypes) {
    if (extension == known) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<fs::path> find_ui_dir(const std::optional<std::string>& explicit_dir,
                                    const fs::path& executable_dir) {
  std::error_code error;
  if (explicit_dir) {
    // A given folder that doesn't exist ends the search; the default places are not tried in its
    // stead.
    if (fs::is_directory(*explicit_dir, error)) return fs::path(*explicit_dir);
    return std::nullopt;
  }
  for (const auto& candidate :
       {executable_dir / "ui", executable_dir / ".." / "share" / config::kPackageName / "ui"}) {
    // Normalizing removes the "..": from "/opt/x/bin" the second candidate becomes a path under
    // "/opt/x/share".
    if (fs::is_directory(candidate, error)) return candidate.lexically_normal();
  }
  return std::nullopt;
}

std::string missing_ui_page(const fs::path& executable_dir) {
  return "<!doctype html><meta charset=utf-8><title>" + std::string(config::kProductName) +
         "</title><body style=\"font-family:sans-serif;margin:3em\"><h1>The user interface is "
         "not installed</h1><p>Build it with <code>npm run build</code> in <code>ui/</code>; the "
         "build copies it to <code>" +
         escaped((executable_dir / "ui").string()) + "</code>.</p></body>";
}

}  // namespace veltra::gtk
