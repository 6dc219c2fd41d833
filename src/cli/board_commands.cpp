// `jlflash list`, `reboot`, `reset` and `diagnose`: the USB side's procedures and the HID
// listing, one call each.
#include <algorithm>
#include <cstdio>
#include <map>

#include "cli/context.hpp"
#include "cli/hid_boards.hpp"
#include "config/contract.hpp"
#include "hid/board_query.hpp"
#include "uboot/attached.hpp"
#include "uboot/diagnostics.hpp"

namespace veltra::cli {

// Each run_ function here queries the backends, prints what it found through the shared output as
// table lines or as one JSON object per line, and turns an error into an exit code by way of
// report_failure. The listing merges two sources, HID records and U-Boot devices, into one table.
// Reboot and reset first pass through choose_board, whose code must be checked before its location
// is used, and then send a single request to that board.
ExitCode report_failure(Context& context, ExitCode code, std::string_view text) {
  context.output.error(text);
  return code;
}

namespace {

// Four hex digits per id with leading zeros, so 0x1a and 0x2b give "001a:002b". That is 9
// characters and the terminator, which fits the 16-byte buffer.
std::string ids_text(std::uint16_t vendor_id, std::uint16_t product_id) {
  char text[16];
  std::snprintf(text, sizeof text, "%04x:%04x", vendor_id, product_id);
  return text;
}

// Pads but never cuts: a text longer than the width pushes the rest of its row to the right, and
// the added space still keeps it apart from the next column. "hid" at width 6 becomes 7
// characters.
std::string column(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text + " ";
}

std::string table_row(std::string_view mode, const std::optional<std::string>& location,
                      std::string ids, std::string product, std::string manufacturer,
                      std::string serial, std::optional<std::string> version = std::nullopt) {
  std::string row = column(std::string(mode), 6) + column(location.value_or("-"), 10) +
                    column(std::move(ids), 10) + column(std::move(product), 20) +
                    column(std::move(manufacturer), 16);
  // The serial number is padded only when a version follows it; otherwise it is the last column.
  row += version ? column(std::move(serial), 12) + *version : serial;
  // Empty last columns leave padding behind, as in a U-Boot row without a version, so it is
  // stripped.
  while (!row.empty() && row.back() == ' ')
    row.pop_back();
  return row;
}

// The firmware versions of the running boards (--versions): each asked `version` over HID,
// one after the other, and closed again; "-" where none came.
using Versions = std::map<std::string, std::string, std::less<>>;

// A board that fails to answer gets "-" and does not fail the listing. The result is keyed by
// location, so a board without one is skipped here and version_at supplies its "-".
Versions ask_versions(Context& context, const std::vector<HidDeviceRecord>& boards) {
  Versions versions;
  const auto clock = context.backends.hid.clock ? context.backends.hid.clock : machine_clock();
  for (const HidDeviceRecord& board : boards) {
    if (!board.location) continue;
    auto asked = ask_listed_board(*context.backends.hid.api, boards, *board.location,
                                  version_question(), *clock);
    std::optional<std::string> version;
    // Asking can fail, and can also succeed without an answer, so both are tested before the
    // answer is read.
    if (asked && asked->answer) version = version_from_answer(*asked->answer);
    versions[*board.location] = version.value_or("-");
  }
  return versions;
}

// Tells two cases apart: nullopt means versions were not asked for and no column is printed, while
// "-" means they were asked for but this board's is not known.
std::optional<std::string> version_at(const std::optional<Versions>& versions,
                                      const std::optional<std::string>& location) {
  if (!versions) return std::nullopt;
  if (!location) return "-";
  auto it = versions->find(*location);
  return it == versions->end() ? "-" : it->second;
}

// The "-" placeholder is for the table only; JSON readers get null in its place.
Json version_json(const std::optional<std::string>& version) {
  return version && *version != "-" ? Json(*version) : Json(nullptr);
}

void print_hid_board(Output& output, const HidDeviceRecord& record,
                     const std::optional<Versions>& versions) {
  const HidDeviceEntry entry = entry_from_record(record, MAKER_MANUFACTURER);
  const auto version = version_at(versions, record.location);
  if (output.json()) {
    Json line{{"mode", "hid"}};
    line.update(to_json(entry));
    // Set after the merge, so it replaces any serial_number that to_json gave. The key is present
    // even when the board has no serial number.
    line["serial_number"] = record.serial_number ? Json(*record.serial_number) : Json(nullptr);
    if (versions) line["version"] = version_json(version);
    output.json_line(line);
    return;
  }
  output.line(table_row("hid", entry.location, ids_text(entry.vendor_id, entry.product_id),
                        entry.product_string, entry.manufacturer_string,
                        record.serial_number.value_or(""), version));
}

void print_uboot_board(Output& output, const UbootDeviceInfo& device,
                       const std::optional<Versions>& versions) {
  if (output.json()) {
    Json line{{"mode", "uboot"}};
    line.update(to_json(device));
    // Only HID boards are asked for a version, so a board in U-Boot mode shows null here and "-"
    // in the table.
    if (versions) line["version"] = nullptr;
    output.json_line(line);
    return;
  }
  output.line(table_row("uboot", device.location, ids_text(device.vendor_id, device.product_id),
                        device.product_string.value_or(""), "", "",
                        versions ? std::optional<std::string>("-") : std::nullopt));
}

}  // namespace

ExitCode run_list(Context& context) {
  auto hid = hid_board_records(*context.backends.hid.api);
  auto uboot = list_uboot_devices(*context.backends.uboot.usb);
  std::optional<Versions> versions;
  if (context.invocation.has("--versions")) {
    // When the HID listing failed, an empty map and not nullopt keeps the version column for the
    // U-Boot rows.
    versions = hid ? ask_versions(context, *hid) : Versions{};
  }
  if (!context.output.json()) {
    // The header goes through table_row like the boards' rows, so its columns line up with theirs.
    context.output.line(table_row("MODE", std::string("LOCATION"), "VID:PID", "PRODUCT",
                                  "MANUFACTURER", "SERIAL",
                                  versions ? std::optional<std::string>("VERSION") : std::nullopt));
  }
  // One side failing does not hide the boards of the other.
  if (hid) {
    for (const HidDeviceRecord& record : *hid)
      print_hid_board(context.output, record, versions);
  }
  if (uboot) {
    for (const UbootDeviceInfo& device : *uboot)
      print_uboot_board(context.output, device, versions);
  }
  // Errors come after the rows that could be printed. If both sides failed, the HID error is the
  // one reported.
  if (!hid) return report_failure(context, ExitCode::Device, hid.error());
  if (!uboot) return report_failure(context, ExitCode::Device, uboot.error());
  return ExitCode::Ok;
}

namespace {

void print_done(Context& context, std::string_view result, const std::optional<std::string>& at,
                std::string_view text) {
  if (context.output.json()) {
    // The device is null when the board's location is not known, which can happen after a reboot
    // but not after a reset.
    context.output.json_line({{"result", result}, {"device", at ? Json(*at) : Json(nullptr)}});
  } else {
    context.output.line(std::string(text));
  }
}

}  // namespace

namespace {

// When the code is Ok the error is empty, but the location may still be missing for a reboot.
struct Chosen {
  ExitCode code = ExitCode::Ok;
  std::string error;
  std::optional<std::string> location;
};

std::string locations_text(const std::vector<AttachedBoard>& boards) {
  std::string text;
  for (const AttachedBoard& board : boards)
    text += (text.empty() ? "" : ", ") + board.location.value_or("unknown");
  return text;
}

// The board a reboot (running boards) or a reset (boards in update mode) goes to: the one at
// --device, else the only one there is; several are named and none is chosen.
Chosen choose_board(Context& context, bool in_update_mode) {
  auto boards = list_attached_boards(*context.backends.uboot.usb);
  if (!boards) return {ExitCode::Device, boards.error(), std::nullopt};
  const std::string kind = in_update_mode ? "in update mode" : "running";
  if (const auto location = context.invocation.value("--device")) {
    auto at = std::ranges::find(*boards, location, &AttachedBoard::location);
    if (at == boards->end()) {
      return {ExitCode::NoBoard,
              in_update_mode ? contract::text::no_uboot_board_at(*location)
                             : contract::text::no_board_at(*location),
              {}};
    }
    if (at->in_update_mode != in_update_mode) {
      return {ExitCode::NoBoard,
              "the board at USB location " + *location + " is " +
                  (at->in_update_mode ? "already in update mode" : "not in update mode"),
              {}};
    }
    return {ExitCode::Ok, {}, location};
  }
  std::vector<AttachedBoard> candidates;
  std::ranges::copy_if(*boards, std::back_inserter(candidates), [&](const AttachedBoard& board) {
    return board.in_update_mode == in_update_mode;
  });
  if (candidates.empty()) return {ExitCode::NoBoard, "no board " + kind, {}};
  if (candidates.size() > 1) {
    return {ExitCode::NoBoard,
            "more than one board is " + kind + " (USB locations " + locations_text(candidates) +
                "): choose one with --device",
            {}};
  }
  if (in_update_mode && !candidates.front().location) {
    return {ExitCode::NoBoard,
            "the USB location of the board in update mode cannot be told: it cannot be reset",
            {}};
  }
  return {ExitCode::Ok, {}, candidates.front().location};
}

}  // namespace

ExitCode run_reboot(Context& context) {
  const Chosen chosen = choose_board(context, false);
  if (chosen.code != ExitCode::Ok) return report_failure(context, chosen.code, chosen.error);
  // The location may be nullopt here, when the only running board has none.
  if (auto sent = reboot_into_update_mode(*context.backends.uboot.usb, chosen.location); !sent) {
    return report_failure(context, ExitCode::Device, sent.error());
  }
  print_done(context, "rebooted", chosen.location, "asked the board to reboot into update mode");
  return ExitCode::Ok;
}

ExitCode run_reset(Context& context) {
  const Chosen chosen = choose_board(context, true);
  if (chosen.code != ExitCode::Ok) return report_failure(context, chosen.code, chosen.error);
  // The dereference relies on choose_board: for boards in update mode it returns Ok only with a
  // location.
  if (auto left = leave_uboot_mode(*context.backends.uboot.usb, *chosen.location); !left) {
    return report_failure(context, ExitCode::Device, left.error());
  }
  print_done(context, "reset", chosen.location, "the board restarts its firmware");
  return ExitCode::Ok;
}

ExitCode run_diagnose(Context& context) {
  const UsbDiagnosis diagnosis = diagnose_usb(*context.backends.uboot.usb);
  if (!context.output.json()) {
    const std::string report = report_text(diagnosis);
    // The output ends in a newline either way; one is added only when the report lacks it.
    context.output.raw(report.ends_with('\n') ? report : report + "\n");
    // In text mode a listing error changes only the exit code; report_failure is not called, and
    // the report is all that is printed.
    return diagnosis.list_error ? ExitCode::Device : ExitCode::Ok;
  }
  // One object per device, as `list` prints one per board.
  for (const UsbDeviceDiagnosis& device : diagnosis.devices)
    context.output.json_line(to_json(device));
  // The devices that were diagnosed are already printed by now, so a listing error does not hide
  // them.
  if (diagnosis.list_error) {
    return report_failure(context, ExitCode::Device,
                          to_json(diagnosis).value("error", "usb enumerate failed"));
  }
  return ExitCode::Ok;
}

}  // namespace veltra::cli
