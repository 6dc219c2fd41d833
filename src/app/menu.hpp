#pragma once
#include <string_view>

#include "shell/app_handle.hpp"
#include "shell/shell.hpp"

namespace veltra {

inline constexpr std::string_view kCheckAppUpdateId = "check_app_update";
inline constexpr std::string_view kUpdateFirmwareId = "update_fw";

// The menu bar: "Veltra Connect" (Check for App Updates…, Quit) and "Firmware" (Update Firmware…).
MenuBar build_app_menu();

// Turns the two application entries into events for the page; anything else is ignored.
void on_menu_event(const AppHandle& app, std::string_view id);

}  // namespace veltra
