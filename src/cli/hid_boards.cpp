/*
 * Reduces the HID interfaces the system reports to one record per USB location, then picks the
 * board a command works on. The first function initialises the API and builds the list; the second
 * only searches that list, so it needs the first one's result. Failures come back as error
 * results.
 */
#include "cli/hid_boards.hpp"

#include <algorithm>

namespace veltra::cli {

Result<std::vector<HidDeviceRecord>> hid_board_records(HidApi& api) {
  if (auto initialised = api.init(); !initialised) return fail(initialised.error());
  auto records = api.enumerate();
  if (!records) return fail(records.error());
  std::vector<HidDeviceRecord> boards;
  for (const HidDeviceRecord& record : *records) {
    if (!is_candidate(record)) continue;
    // Two empty locations compare equal, so the check below would merge unrelated boards.
    if (!record.location) {
      boards.push_back(record);
      continue;
    }
    const bool listed = std::ranges::any_of(
        boards, [&](const HidDeviceRecord& kept) { return kept.location == record.location; });
    if (listed) continue;
    std::vector<HidDeviceRecord> same_board;
    // Takes all records of the location, candidates or not. If none is chosen, the location stays
    // unlisted and its next candidate tries again.
    std::ranges::copy_if(
        *records, std::back_inserter(same_board),
        [&](const HidDeviceRecord& other) { return other.location == record.location; });
    if (auto chosen = choose_reconnect_candidate(same_board)) boards.push_back(std::move(*chosen));
  }
  return boards;
}

Result<HidDeviceRecord> choose_hid_board(const std::vector<HidDeviceRecord>& boards,
                                         const std::optional<std::string>& location) {
  if (location) {
    // `location` holds a value here, so a record without one never matches.
    auto at = std::ranges::find(boards, location, &HidDeviceRecord::location);
    if (at == boards.end()) return fail("no running board at USB location " + *location);
    return *at;
  }
  if (boards.empty()) return fail("no running board");
  if (boards.size() > 1) {
    std::string locations;
    for (const HidDeviceRecord& board : boards)
      locations += (locations.empty() ? "" : ", ") + board.location.value_or("unknown");
    return fail("more than one board is running (USB locations " + locations +
                "): choose one with --device");
  }
  return boards.front();
}

}  // namespace veltra::cli
