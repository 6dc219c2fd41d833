#include "firmware/target.hpp"

#include <algorithm>

#include "config/contract.hpp"

namespace veltra {

namespace {

// "1-1, 1-2 (in update mode), unknown location"
std::string describe(std::span<const AttachedBoard> attached) {
  std::string text;
  for (const auto& board : attached) {
    if (!text.empty()) text += ", ";
    text += board.location.value_or("unknown location");
    if (board.in_update_mode) text += " (in update mode)";
  }
  return text;
}

}  // namespace

Result<UsbTarget> choose_update_target(const std::optional<std::string>& requested,
                                       const std::optional<std::string>& connected,
                                       std::span<const AttachedBoard> attached) {
  if (requested) {
    if (std::ranges::find(attached, requested, &AttachedBoard::location) == attached.end()) {
      return fail(contract::text::no_board_at_listing(
          *requested, attached.empty() ? std::string("none") : describe(attached)));
    }
    return UsbTarget{requested};
  }
  if (connected) return UsbTarget{connected};
  if (attached.size() <= 1) {
    return UsbTarget{attached.empty() ? std::nullopt : attached.front().location};
  }
  return fail(contract::text::several_boards(describe(attached)));
}

Result<UpdateTarget> choose_update_board(const std::optional<std::string>& requested,
                                         const std::optional<std::string>& connected,
                                         std::span<const AttachedBoard> attached) {
  auto target = choose_update_target(requested, connected, attached);
  if (!target) return fail(target.error());
  UpdateTarget chosen{*target, std::nullopt};
  if (target->location) {
    auto at = std::ranges::find(attached, target->location, &AttachedBoard::location);
    if (at != attached.end()) chosen.board = *at;
  } else if (attached.size() == 1) {
    chosen.board = attached.front();  // the only board, where the platform cannot tell
  }
  return chosen;
}

}  // namespace veltra
