// The Windows desktop: URLs go to the handler registered for their scheme through the shell;
// files are shown selected in Explorer.
#include "platform/desktop.hpp"

#include <windows.h>
// shellapi.h and shlobj.h need windows.h first
#include <shellapi.h>
#include <shlobj.h>

#include <memory>

#include "platform/windows/win32.hpp"

namespace veltra::platform {

namespace {

struct ItemListDeleter {
  void operator()(ITEMIDLIST* list) const { CoTaskMemFree(list); }
};
using ItemList = std::unique_ptr<ITEMIDLIST, ItemListDeleter>;

Status shell_open(const std::wstring& target, const std::string& shown) {
  windows::ComScope com;
  SHELLEXECUTEINFOW request{};
  request.cbSize = sizeof request;
  request.fMask = SEE_MASK_NOASYNC;
  request.lpVerb = L"open";
  request.lpFile = target.c_str();
  request.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&request)) {
    return fail("failed to open `" + shown + "`: " + windows::system_error_text(GetLastError()));
  }
  return {};
}

bool show_in_explorer(const std::filesystem::path& item) {
  windows::ComScope com;
  PIDLIST_ABSOLUTE parsed = nullptr;
  if (FAILED(SHParseDisplayName(item.c_str(), nullptr, &parsed, 0, nullptr))) return false;
  ItemList list(parsed);
  return SUCCEEDED(SHOpenFolderAndSelectItems(list.get(), 0, nullptr, 0));
}

}  // namespace

Status open_with_default_handler(const std::string& uri) {
  return shell_open(windows::wide(uri), uri);
}

Status reveal_in_file_manager(const std::filesystem::path& item) {
  if (show_in_explorer(item)) return {};
  const auto folder = item.parent_path();
  return shell_open(folder.wstring(), windows::utf8(folder.wstring()));
}

}  // namespace veltra::platform
