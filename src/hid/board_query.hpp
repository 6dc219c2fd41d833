#pragma once
// Asking a running board one line over HID and taking its answer: the board's `version` after a
// firmware update, or before it, for the app (through the HID actor, which owns its devices)
// and for the command-line tool (which owns its HidApi directly) alike.
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/clock.hpp"
#include "hid/device_entry.hpp"
#include "hid/hid_api.hpp"

namespace veltra {

// One line for a board and the answer looked for.
struct BoardQuestion {
  std::string line;           // sent with one CR LF line end
  std::string answer_prefix;  // the answer is the first whole line starting with it ("": any)
  Clock::Duration wait = std::chrono::milliseconds(1500);  // for the answer, after the line
};

// The question every update asks: "version", answered "version X".
BoardQuestion version_question();
// "version X" → "X" (surrounding blanks trimmed); nullopt for any other line or an empty X.
std::optional<std::string> version_from_answer(std::string_view line);

// A board asked a question: the interface asked, as the listing describes it, and its answer
// line without the line end, or why there is none ("no answer to 'version' within 1.5 s",
// "Failed to open HID device: …", "Write error: …", a read error).
struct BoardAnswer {
  HidDeviceEntry board;
  Result<std::string> answer;
};

// The interface of the board at `location` that the reconnection would open (a vendor-defined
// page before page 0); nullopt when no candidate interface is listed there.
std::optional<HidDeviceRecord> board_record_at(std::span<const HidDeviceRecord> records,
                                               std::string_view location);

// Writes the question's line to an open board (64-byte frames with report ID 0x02, 2 ms apart)
// and reads its input reports until a whole line with the answer prefix arrives or the wait on
// `clock` ends. Whole lines read meanwhile that are not the answer, and the rest when the wait
// ends, go to `other_text` (may be empty) as they came, with their line ends.
Result<std::string> ask_open_board(HidDevice& device, const BoardQuestion& question, Clock& clock,
                                   const std::function<void(const std::string&)>& other_text = {});

// Enumerates through `api` (initialised), opens the board at `location`, asks it and closes it
// again. Fails with "no running board at USB location X" when none is listed there; a board that
// is listed but cannot be opened or asked is an answer with that error.
Result<BoardAnswer> ask_board_at(HidApi& api, const std::string& location,
                                 const BoardQuestion& question, Clock& clock);

// The same with the records of an enumeration already made.
Result<BoardAnswer> ask_listed_board(HidApi& api, std::span<const HidDeviceRecord> records,
                                     const std::string& location, const BoardQuestion& question,
                                     Clock& clock);

// How an update asks a board: `ask_board_at` over a HidApi, or the HID actor's AskBoard.
using BoardAsker =
    std::function<Result<BoardAnswer>(const std::string& location, const BoardQuestion& question)>;

}  // namespace veltra
