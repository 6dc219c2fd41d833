#pragma once
// How this copy of the application was installed, read from marker files that its packages put
// beside it, so that one build serves a source tree, the portable bundle and the distribution
// package alike:
//
//   <executable folder>/.veltra-bundle                      a bundle folder that replaces itself
//   <executable folder>/../share/<package>/package-format   owned by the system's package manager;
//                                                           the file holds the format ("deb")
//
// A copy that carries neither was built from source (or installed some other way).
#include <filesystem>
#include <string>
#include <string_view>

namespace veltra {

inline constexpr std::string_view kBundleMarkerName = ".veltra-bundle";
inline constexpr std::string_view kPackageFormatFileName = "package-format";
// The bundle type a bundle folder reports.
inline constexpr std::string_view kPortableBundleType = "portable";

struct Installation {
  enum class Kind { Built, Bundle, PackageManager };
  Kind kind = Kind::Built;
  // What the application reports as its bundle type: the package format for a package manager's
  // copy, kPortableBundleType for a bundle folder, otherwise the build's own setting.
  std::string bundle_type;

  bool operator==(const Installation&) const = default;
};

// The installation an executable in `executable_dir` belongs to. A package marker wins over a
// bundle marker: a package manager's files are never replaced behind its back.
Installation installation_at(const std::filesystem::path& executable_dir,
                             std::string_view package_name, std::string_view built_bundle_type);

// The running program's installation (the folder of its executable file).
Installation running_installation(std::string_view package_name,
                                  std::string_view built_bundle_type);

}  // namespace veltra
