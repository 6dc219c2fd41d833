// Windows: the verified installer runs through the shell (which asks for elevation when the
// installer's manifest requires it), and the application exits so the installer can replace
// its files. Compiled only for Windows.
#include <windows.h>
// shellapi.h needs windows.h first
#include <shellapi.h>

#include <algorithm>
#include <cwctype>
#include <string>

#include "platform/windows/win32.hpp"
#include "updater/installer.hpp"

namespace veltra::updater {

namespace fs = std::filesystem;

namespace {

// msiexec from the system folder, never one found through the search path.
std::wstring msiexec_path() {
  wchar_t folder[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  return std::wstring(folder, length) + L"\\msiexec.exe";
}

std::wstring lowercase(std::wstring text) {
  std::ranges::transform(text, text.begin(),
                         [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  return text;
}

Status run_through_shell(const std::wstring& program, const std::wstring& parameters) {
  platform::windows::ComScope com;
  SHELLEXECUTEINFOW request{};
  request.cbSize = sizeof request;
  request.fMask = SEE_MASK_NOASYNC;
  request.lpVerb = L"open";
  request.lpFile = program.c_str();
  request.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  request.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&request)) {
    return fail("the installer did not start: " +
                platform::windows::system_error_text(GetLastError()));
  }
  return {};
}

// The command line an installer gets: the mode's own switches, then the settings' arguments.
std::wstring installer_parameters(std::wstring first, bool quiet, const wchar_t* quiet_switches,
                                  const std::vector<std::string>& arguments) {
  auto append = [&first](const std::wstring& word) {
    if (!first.empty()) first += L" ";
    first += word;
  };
  if (quiet) append(quiet_switches);
  for (const auto& argument : arguments)
    append(platform::windows::quoted_argument(platform::windows::wide(argument)));
  return first;
}

class WindowsInstaller final : public Installer {
 public:
  WindowsInstaller(WindowsInstallMode mode, std::vector<std::string> arguments)
      : quiet_(mode == WindowsInstallMode::Quiet), arguments_(std::move(arguments)) {}

  Result<AfterInstall> install(const fs::path& verified_update,
                               const SemVer& /*running*/) override {
    const std::wstring file = verified_update.wstring();
    const std::wstring extension = lowercase(verified_update.extension().wstring());
    Status started;
    if (extension == L".msi") {
      started = run_through_shell(
          msiexec_path(), installer_parameters(L"/i " + platform::windows::quoted_argument(file),
                                               quiet_, L"/quiet /norestart", arguments_));
    } else if (extension == L".exe") {
      started = run_through_shell(file, installer_parameters(L"", quiet_, L"/S", arguments_));
    } else {
      return fail("the update is not a Windows installer (.exe or .msi)");
    }
    if (!started) return fail(started.error());
    // The installer replaces the running files: the application has to go.
    return AfterInstall::Exit;
  }

 private:
  bool quiet_;
  std::vector<std::string> arguments_;
};

}  // namespace

std::unique_ptr<Installer> make_windows_installer(WindowsInstallMode mode,
                                                  std::vector<std::string> arguments) {
  return std::make_unique<WindowsInstaller>(mode, std::move(arguments));
}

Status self_update_allowed() {
  return {};
}

std::unique_ptr<Installer> make_platform_installer(const UpdaterSettings& settings) {
  return make_windows_installer(settings.windows_install_mode, settings.installer_arguments);
}

}  // namespace veltra::updater
