// `jlflash list`, `reboot`, `reset` and `diagnose`: the USB side's procedures and the HID
// listing, one call each.
#include <algorithm>
#include <cstdio>

#include "cli/context.hpp"
#include "cli/hid_boards.hpp"
#include "uboot/attached.hpp"
#include "uboot/diagnostics.hpp"

namespace veltra::cli {

ExitCode report_failure(Context& context, ExitCode code, std::string_view text) {
  context.output.error(text);
  return code;
}

namespace {

std::string ids_text(std::uint16_t vendor_id, std::uint16_t product_id) {
  char text[16];
  std::snprintf(text, sizeof text, "%04x:%04x", vendor_id, product_id);
  return text;
}

std::string column(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text + " ";
}

std::string table_row(std::string_view mode, const std::optional<std::string>& location,
                      std::string ids, std::string product, std::string manufacturer,
                      std::string serial) {
  std::string row = column(std::string(mode), 6) + column(location.value_or("-"), 10) +
                    column(std::move(ids), 10) + column(std::move(product), 20) +
                    column(std::move(manufacturer), 16) + serial;
  while (!row.empty() && row.back() == ' ')
    row.pop_back();
  return row;
}

void print_hid_board(Output& output, const HidDeviceRecord& record) {
  const HidDeviceEntry entry = entry_from_record(record, MAKER_MANUFACTURER);
  if (output.json()) {
    Json line{{"mode", "hid"}};
    line.update(to_json(entry));
    line["serial_number"] = record.serial_number ? Json(*record.serial_number) : Json(nullptr);
    output.json_line(line);
    return;
  }
  output.line(table_row("hid", entry.location, ids_text(entry.vendor_id, entry.product_id),
                        entry.product_string, entry.manufacturer_string,
                        record.serial_number.value_or("")));
}

void print_uboot_board(Output& output, const UbootDeviceInfo& device) {
  if (output.json()) {
    Json line{{"mode", "uboot"}};
    line.update(to_json(device));
    output.json_line(line);
    return;
  }
  output.line(table_row("uboot", device.location, ids_text(device.vendor_id, device.product_id),
                        device.product_string.value_or(""), "", ""));
}

}  // namespace

ExitCode run_list(Context& context) {
  auto hid = hid_board_records(*context.backends.hid.api);
  auto uboot = list_uboot_devices(*context.backends.uboot.usb);
  if (!context.output.json()) {
    context.output.line(
        table_row("MODE", std::string("LOCATION"), "VID:PID", "PRODUCT", "MANUFACTURER", "SERIAL"));
  }
  // One side failing does not hide the boards of the other.
  if (hid) {
    for (const HidDeviceRecord& record : *hid)
      print_hid_board(context.output, record);
  }
  if (uboot) {
    for (const UbootDeviceInfo& device : *uboot)
      print_uboot_board(context.output, device);
  }
  if (!hid) return report_failure(context, ExitCode::Device, hid.error());
  if (!uboot) return report_failure(context, ExitCode::Device, uboot.error());
  return ExitCode::Ok;
}

namespace {

void print_done(Context& context, std::string_view result, const std::optional<std::string>& at,
                std::string_view text) {
  if (context.output.json()) {
    context.output.json_line({{"result", result}, {"device", at ? Json(*at) : Json(nullptr)}});
  } else {
    context.output.line(std::string(text));
  }
}

}  // namespace

ExitCode run_reboot(Context& context) {
  UsbApi& usb = *context.backends.uboot.usb;
  auto boards = list_attached_boards(usb);
  if (!boards) return report_failure(context, ExitCode::Device, boards.error());
  std::optional<std::string> location = context.invocation.value("--device");
  if (location) {
    auto at = std::ranges::find(*boards, location, &AttachedBoard::location);
    if (at == boards->end() || at->in_update_mode) {
      return report_failure(context, ExitCode::NoBoard,
                            at == boards->end() ? "no board at USB location " + *location
                                                : "the board at USB location " + *location +
                                                      " is already in update mode");
    }
  } else {
    std::vector<AttachedBoard> running;
    std::ranges::copy_if(*boards, std::back_inserter(running),
                         [](const AttachedBoard& board) { return !board.in_update_mode; });
    if (running.empty()) return report_failure(context, ExitCode::NoBoard, "no running board");
    if (running.size() > 1) {
      return report_failure(context, ExitCode::NoBoard,
                            "more than one board is running: choose one with --device");
    }
    location = running.front().location;
  }
  if (auto sent = reboot_into_update_mode(usb, location); !sent) {
    return report_failure(context, ExitCode::Device, sent.error());
  }
  print_done(context, "rebooted", location, "asked the board to reboot into update mode");
  return ExitCode::Ok;
}

ExitCode run_reset(Context& context) {
  const auto location = context.invocation.value("--device");
  if (!location) return report_failure(context, ExitCode::Usage, "reset needs --device LOCATION");
  UsbApi& usb = *context.backends.uboot.usb;
  auto devices = list_uboot_devices(usb);
  if (!devices) return report_failure(context, ExitCode::Device, devices.error());
  if (std::ranges::find(*devices, location, &UbootDeviceInfo::location) == devices->end()) {
    return report_failure(context, ExitCode::NoBoard,
                          "no board in update mode at USB location " + *location);
  }
  if (auto left = leave_uboot_mode(usb, *location); !left) {
    return report_failure(context, ExitCode::Device, left.error());
  }
  print_done(context, "reset", location, "the board restarts its firmware");
  return ExitCode::Ok;
}

ExitCode run_diagnose(Context& context) {
  const std::string report = usb_diagnostic_report(*context.backends.uboot.usb);
  if (context.output.json()) {
    context.output.json_line({{"report", report}});
  } else {
    context.output.raw(report.ends_with('\n') ? report : report + "\n");
  }
  return ExitCode::Ok;
}

}  // namespace veltra::cli
