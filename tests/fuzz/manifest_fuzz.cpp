// The update manifest. Input: the manifest's text, read for two platforms.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "updater/manifest.hpp"

// Parses the same text once per platform name, so one may be refused and the other accepted. A
// refusal must carry the fixed prefix; an accepted manifest needs an https URL and a version that
// prints as its stored text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = veltra::fuzz::as_text(data, size);
  for (const char* platform : {"linux-x86_64", "windows-x86_64"}) {
    auto manifest = veltra::updater::parse_manifest(text, platform);
    if (!manifest) {
      FUZZ_CHECK(manifest.error().starts_with("invalid update manifest: "), manifest.error());
      continue;
    }
    FUZZ_CHECK(manifest->url.starts_with("https://"), manifest->url);
    FUZZ_CHECK(manifest->version.to_string() == manifest->version_text, manifest->version_text);
  }
  return 0;
}
