#pragma once
// The update manifest: a static JSON document
//   {"version": "1.1.0", "notes": "…", "pub_date": "…",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "…"}, …}}
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "updater/semver.hpp"

namespace veltra::updater {

struct UpdateManifest {
  SemVer version;
  std::string version_text;  // as the manifest wrote it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the installer of the requested platform, https only
  std::string signature;  // its detached minisign signature, as the manifest carries it
};

// Reads the manifest and picks the entry of `platform`. Errors open with
// "invalid update manifest: ".
Result<UpdateManifest> parse_manifest(std::string_view text, std::string_view platform);

}  // namespace veltra::updater
