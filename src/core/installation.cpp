/*
 * Probes for marker files around an executable and falls back to the caller's bundle type when
 * neither exists. running_installation merely supplies the running program's folder to
 * installation_at.
 */
#include "core/installation.hpp"

#include <fstream>

#include "platform/process.hpp"

namespace veltra {

namespace fs = std::filesystem;

namespace {

// The first word of the package marker; empty when the file is missing or holds no word.
std::string package_format(const fs::path& marker) {
  std::ifstream in(marker);
  std::string format;
  in >> format;
  return format;
}

}  // namespace

Installation installation_at(const fs::path& executable_dir, std::string_view package_name,
                             std::string_view built_bundle_type) {
  std::error_code error;
  const fs::path package_marker =
      executable_dir / ".." / "share" / package_name / kPackageFormatFileName;
  // The error_code overload makes a failed lookup count as no marker instead of throwing.
  if (fs::is_regular_file(package_marker, error)) {
    std::string format = package_format(package_marker);
    // An empty or unreadable marker still proves package ownership, so only the format falls back
    // to "package".
    return {Installation::Kind::PackageManager, format.empty() ? "package" : format};
  }
  if (fs::is_regular_file(executable_dir / kBundleMarkerName, error)) {
    return {Installation::Kind::Bundle, std::string(kPortableBundleType)};
  }
  return {Installation::Kind::Built, std::string(built_bundle_type)};
}

Installation running_installation(std::string_view package_name,
                                  std::string_view built_bundle_type) {
  auto program = platform::program_file();
  // With no program path there is no folder to probe.
  if (!program) return {Installation::Kind::Built, std::string(built_bundle_type)};
  return installation_at(program->parent_path(), package_name, built_bundle_type);
}

}  // namespace veltra
