/*
 * Answers the page's opener operations by validating the argument first and only then handing it
 * to the `SystemOpener`. `call` picks the handler by operation name and replies before it returns.
 * A bad argument, a refused target or a failed system call becomes an error result; success is
 * JSON null.
 */
#include "shell/facilities/opener.hpp"

#include <algorithm>
#include <array>

#include "net/http_url.hpp"
#include "shell/link_interception_js.hpp"

namespace veltra {

namespace {

// `check_openable_url` spells this list out again in its refusal text, so change both together.
constexpr std::array<std::string_view, 4> kOpenableSchemes = {"http", "https", "mailto", "tel"};

// Whether a web link names its host as written, "scheme://host…": a browser would guess one for
// "https:///path" or "https:path", but a link the page hands over must not leave that to a guess.
bool names_its_host(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || !url.substr(colon + 1).starts_with("//")) return false;
  // Both slashes are known to be there, so the offset is at most the string's length and `substr`
  // cannot throw.
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return !authority.empty() && authority.front() != ':';
}

}  // namespace

Status check_openable_url(std::string_view url) {
  const std::string text(url);
  const auto scheme = url_scheme(url);
  if (!scheme) return fail("not allowed to open `" + text + "`: not a URL");
  if (std::ranges::find(kOpenableSchemes, *scheme) == kOpenableSchemes.end()) {
    return fail("not allowed to open `" + text + "`: scheme `" + *scheme +
                "` is not one of http, https, mailto, tel");
  }
  // mailto and tel URLs carry no host, so their scheme alone decides.
  if (*scheme == "http" || *scheme == "https") {
    if (!names_its_host(url)) return fail("not allowed to open `" + text + "`: no host");
    if (!parse_http_url(url)) return fail("not allowed to open `" + text + "`: not a URL");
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
  // With an error code `exists` returns false instead of throwing, so a path that cannot be
  // examined is refused like a missing one.
  std::error_code ignored;
  if (!path.is_absolute() || !std::filesystem::exists(path, ignored)) {
    return fail("cannot reveal `" + *path_text + "`: no such file or folder");
  }
  if (auto revealed = system_->reveal(path); !revealed) return fail(revealed.error());
  return Json(nullptr);
}

}  // namespace veltra
