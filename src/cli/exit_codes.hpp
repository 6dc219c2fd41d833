#pragma once
// jlflash's exit codes: what a script or a factory station branches on. The table is printed by
// `jlflash --help`, written into the manual page and documented in docs/jlflash.md; the values
// never change meaning once released.
#include <array>
#include <string_view>

namespace veltra::cli {

enum class ExitCode : int {
  Ok = 0,
  Usage = 2,          // the command line is wrong; nothing was touched
  NoBoard = 3,        // no board, or the choice of board is not clear
  Download = 4,       // the image could not be had (download or file)
  Integrity = 5,      // the image failed its checks (decryption, digest, nonce)
  Device = 6,         // USB or HID failure, programming failure, no answer
  Partial = 7,        // --all: some boards were flashed, some were not
  NotBack = 8,        // written, but the board did not come back running its firmware
  Interrupted = 130,  // ended by an interrupt while no board was being written
};

struct ExitCodeInfo {
  ExitCode code;
  std::string_view meaning;
};

inline constexpr std::array kExitCodes{
    ExitCodeInfo{ExitCode::Ok, "success"},
    ExitCodeInfo{ExitCode::Usage,
                 "usage error: unknown subcommand or option, missing or bad value (digest, nonce, "
                 "number, URL, missing file or scenario file)"},
    ExitCodeInfo{ExitCode::NoBoard,
                 "no board, no board at the given location, or several boards and no --device"},
    ExitCodeInfo{ExitCode::Download, "the image could not be downloaded or read"},
    ExitCodeInfo{ExitCode::Integrity,
                 "the image failed its checks (decryption, SHA-256, nonce; empty, or larger than "
                 "the board's flash); no board was touched"},
    ExitCodeInfo{ExitCode::Device,
                 "USB or HID failure: reboot, programming, reset, no answer from the board (a "
                 "flash's result says where the board is)"},
    ExitCodeInfo{ExitCode::Partial, "--all: some boards were flashed and some failed"},
    ExitCodeInfo{ExitCode::NotBack,
                 "the image was written, but the board did not come back running its firmware in "
                 "time (the result says where it is)"},
    ExitCodeInfo{ExitCode::Interrupted,
                 "interrupted (SIGINT, SIGTERM or SIGHUP) while no board was being written, or a "
                 "second time while one was"},
};

// What the table cannot say in a row: how signals and lost output bear on the code.
inline constexpr std::array kExitCodeNotes{
    std::string_view{
        "A first SIGINT or SIGTERM, and any SIGHUP (a closed terminal or session, which may send "
        "more than one), while a board is being written lets the writing finish: the code is "
        "then that of the boards."},
    std::string_view{
        "Output that can no longer be written (a reader that went away: SIGPIPE; a closed "
        "terminal), or that its reader stops taking, never ends jlflash or holds up a write: the "
        "code is that of the boards (after at most 5 seconds of waiting for such a reader at the "
        "end), and --log FILE keeps their result lines. jlflash never ends with 129 (SIGHUP) or "
        "141 (SIGPIPE)."},
};

constexpr int to_int(ExitCode code) {
  return static_cast<int>(code);
}

}  // namespace veltra::cli
