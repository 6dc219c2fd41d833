/*
 * Handles a page's requests to open a URL or to reveal a path by checking the argument and passing
 * it on to the SystemOpener. Each operation runs to its result inside call, which then replies
 * once, so a refused argument and a desktop failure both reach the page as an error text. Success
 * carries a JSON null.
 */
#include "shell/facilities/opener.hpp"

#include <glib.h>

#include <algorithm>
#include <array>

#include "shell/link_interception_js.hpp"

namespace veltra {

namespace {

// Entries must be lower case, because the scheme is lowercased before the lookup. The refusal text
// in check_openable_url repeats this list by hand, so change both together.
constexpr std::array<std::string_view, 4> kOpenableSchemes = {"http", "https", "mailto", "tel"};

struct GUriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

std::string lowercase(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
  return out;
}

}  // namespace

Status check_openable_url(std::string_view url) {
  std::string text(url);
  GError* error = nullptr;
  // A relative reference such as `page.html` fails to parse, so the scheme read below is never
  // null.
  std::unique_ptr<GUri, GUriDeleter> parsed(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error));
  if (!parsed) {
    g_clear_error(&error);
    return fail("not allowed to open `" + text + "`: not a URL");
  }
  std::string scheme = lowercase(g_uri_get_scheme(parsed.get()));
  if (std::ranges::find(kOpenableSchemes, scheme) == kOpenableSchemes.end()) {
    return fail("not allowed to open `" + text + "`: scheme `" + scheme +
                "` is not one of http, https, mailto, tel");
  }
  const char* host = g_uri_get_host(parsed.get());
  // mailto and tel URLs have no host, so only the web schemes are held to this: `mailto:a@b`
  // passes, `https:page` is refused.
  if ((scheme == "http" || scheme == "https") && (host == nullptr || *host == '\0')) {
    return fail("not allowed to open `" + text + "`: no host");
  }
  return {};
}

std::string OpenerFacility::page_script() const {
  return std::string(embedded::kLinkInterceptionJs);
}

void OpenerFacility::call(std::string_view operation, Json args, Reply reply) {
  if (operation == "open_url") {
    reply(open_url(args));
  } else if (operation == "reveal_item_in_dir") {
    reply(reveal_item_in_dir(args));
  } else {
    reply(fail("opener has no operation " + std::string(operation)));
  }
}

CommandResult OpenerFacility::open_url(const Json& args) {
  auto url = CommandArgs("open_url", args).string("url");
  if (!url) return fail(url.error());
  if (auto allowed = check_openable_url(*url); !allowed) return fail(allowed.error());
  if (auto opened = system_->open_uri(*url); !opened) return fail(opened.error());
  return Json(nullptr);
}

CommandResult OpenerFacility::reveal_item_in_dir(const Json& args) {
  auto path_text = CommandArgs("reveal_item_in_dir", args).string("path");
  if (!path_text) return fail(path_text.error());
  std::filesystem::path path(*path_text);
  std::error_code ignored;
  // A relative path would depend on the process's working directory. The error_code overload makes
  // a failed lookup count as a missing file instead of throwing.
  if (!path.is_absolute() || !std::filesystem::exists(path, ignored)) {
    return fail("cannot reveal `" + *path_text + "`: no such file or folder");
  }
  if (auto revealed = system_->reveal(path); !revealed) return fail(revealed.error());
  return Json(nullptr);
}

}  // namespace veltra
