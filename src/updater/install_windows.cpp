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

class WindowsInstaller final : public Installer {
 public:
  Result<AfterInstall> install(const fs::path& verified_update,
                               const SemVer& /*running*/) override {
    const std::wstring file = verified_update.wstring();
    const std::wstring extension = lowercase(verified_update.extension().wstring());
    Status started;
    if (extension == L".msi") {
      started = run_through_shell(msiexec_path(), L"/i \"" + file + L"\"");
    } else if (extension == L".exe") {
      started = run_through_shell(file, L"");
    } else {
      return fail("the update is not a Windows installer (.exe or .msi)");
    }
    if (!started) return fail(started.error());
    // The installer replaces the running files: the application has to go.
    return AfterInstall::Exit;
  }
};

}  // namespace

std::unique_ptr<Installer> make_windows_installer() {
  return std::make_unique<WindowsInstaller>();
}

Status self_update_allowed() {
  return {};
}

std::unique_ptr<Installer> make_platform_installer() {
  return make_windows_installer();
}

}  // namespace veltra::updater
