/*
 * Gathers the values compiled into this build, and a platform key derived from the compiler's
 * predefined macros, into the settings the updater starts from.
 */
#include "updater/settings.hpp"

#include "updater/build_settings.hpp"

namespace veltra::updater {

// Names the target compiled for, not the machine: an x86_64 build under emulation still answers
// x86_64.
std::string running_platform() {
#if defined(_WIN32)
  constexpr const char* os = "windows";
#elif defined(__APPLE__)
  constexpr const char* os = "darwin";
#else
  constexpr const char* os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  constexpr const char* arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  constexpr const char* arch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  constexpr const char* arch = "i686";
#else
  constexpr const char* arch = "unknown";
#endif
  return std::string(os) + "-" + arch;
}

// https and download_root keep their defaults.
UpdaterSettings built_in_updater_settings() {
  UpdaterSettings settings;
  settings.endpoint = build::kUpdaterEndpoint;
  settings.pubkey = build::kUpdaterPubkey;
  settings.current_version = build::kAppVersion;
  settings.platform = running_platform();
  return settings;
}

}  // namespace veltra::updater
