#pragma once
// Installing a verified update, the way the platform expects it.
//
// Linux: the application runs from a bundle — a self-contained folder that holds the file
// named kBundleMarker next to the executable, or an AppImage. The update replaces that bundle
// atomically: the new one is unpacked (or copied) beside the old one and swapped in by one
// rename, so the old bundle stays complete until the new one is in place; then the
// application restarts.
// Windows: the verified installer runs, and the application exits so it can replace files.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/installation.hpp"
#include "updater/semver.hpp"
#include "updater/settings.hpp"

namespace veltra::updater {

// Whether the running copy may update itself at all; every update operation asks first. On
// Linux it fails with package_managed_text when the system's package manager owns the copy
// (core/installation.hpp); a Windows copy is always updated by running the new installer.
Status self_update_allowed();

// What the application does once the update is in place.
enum class AfterInstall { Restart, Exit };

class Installer {
 public:
  virtual ~Installer() = default;
  // Puts the update in place. `running` is the version of the running application: a bundle
  // whose own version is not newer is refused (Linux; a Windows installer decides for itself).
  virtual Result<AfterInstall> install(const std::filesystem::path& verified_update,
                                       const SemVer& running) = 0;
  // Removes what earlier updates that were killed left behind (Linux: staging beside the
  // bundle); every update does it first as well.
  virtual void remove_leftovers() {}
};

#ifdef _WIN32
// Runs an .msi through msiexec and any other installer directly (in `mode`, with `arguments`
// after the mode's own), then asks for the exit.
std::unique_ptr<Installer> make_windows_installer(WindowsInstallMode mode,
                                                  std::vector<std::string> arguments);
#else
// The refusal of a copy owned by the system's package manager starts with this, so the page can
// show it as a notice rather than as a failure.
inline constexpr std::string_view kPackageManagedPrefix = "updates come from the package manager: ";

// The refusal text of a copy that the package manager of `format` ("deb", …) installed: it says
// where updates come from instead.
std::string package_managed_text(std::string_view format);

// A bundle folder holds this file; a folder without it (e.g. /usr/bin) is never replaced.
inline constexpr std::string_view kBundleMarker = kBundleMarkerName;
// The marker states the bundle's version in a line "version=1.1.0" (written when the bundle is
// packaged). An update is installed only when the version in its own marker, inside the signed
// archive, is newer than the running one.
inline constexpr std::string_view kBundleVersionKey = "version=";

struct BundleLocation {
  enum class Kind { Folder, AppImage };
  Kind kind = Kind::Folder;
  std::filesystem::path path;
};

// The bundle the running executable belongs to: the AppImage named by $APPIMAGE when the
// AppImage runtime started us from it, otherwise the executable's folder when it carries the
// bundle marker. Anything else cannot update itself.
Result<BundleLocation> locate_running_bundle();

// Replaces the bundle with a verified update: an AppImage for an AppImage, a tar or zip archive
// for a folder, holding either the folder's content (marker included) or one folder with that
// content (as the portable bundle's download does). Without a location it replaces the running
// bundle.
//
// A folder update is all or nothing: only regular files, folders and symbolic links that stay
// inside the bundle are unpacked (set-user/group-id bits dropped; anything else refuses the
// update), every write is checked, every unpacked file is read back and must match the archive
// in size and SHA-256, and only then is the old folder swapped out. A failure leaves the old
// bundle as it was and removes what was unpacked; a kill leaves staging beside the bundle that
// remove_leftovers (and the next update) removes.
std::unique_ptr<Installer> make_bundle_installer(std::optional<BundleLocation> bundle = {});
#endif

// The installer of this platform for the running application (a Windows installer runs as the
// settings say).
std::unique_ptr<Installer> make_platform_installer(const UpdaterSettings& settings);

}  // namespace veltra::updater
