/*
 * Serves the page's two file dialogs: one describes a file the user picks, the other writes the
 * page's text to a place the user picks. A call goes from the operation name to its argument
 * checks, then through the shared choice step, and only then to the disk. The choice comes from
 * the native chooser or from the answer file, and the code after it is the same for both. A
 * cancelled choice is a success with a null result, while failures travel back as errors in the
 * reply.
 */
#include "shell/facilities/dialog.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "core/bridge_path.hpp"
#include "core/debug_string.hpp"
#include "core/hex.hpp"
#include "platform/file.hpp"
#include "platform/sha256.hpp"
#include "shell/shell.hpp"

namespace veltra {

namespace {

std::string system_reason() {
  return std::strerror(errno);
}

}  // namespace

Result<ChosenFile> describe_file(const std::filesystem::path& path) {
  // Opened once and checked as opened: a name swapped for a FIFO meanwhile cannot hang the
  // window, and what is described is what was checked.
  auto file = platform::ReadOnlyFile::open(path);
  if (!file && file.error() == std::errc::no_such_file_or_directory) {
    return fail("not a regular file: " + path.string());
  }
  if (!file) return fail("cannot read " + path.string() + ": " + file.error().message());
  const auto info = file->info();
  if (!info || info->kind != platform::FileKind::Regular) {
    return fail("not a regular file: " + path.string());
  }
  Sha256 checksum;
  std::vector<std::uint8_t> buffer(1 << 16);
  // Counted from the bytes hashed rather than taken from info, so size and checksum describe the
  // same content even if the file grows meanwhile.
  std::uint64_t size = 0;
  for (;;) {
    auto got = file->read(buffer);
    if (!got) return fail("cannot read " + path.string() + ": " + got.error().message());
    checksum.update(std::span(buffer).first(*got));
    size += *got;
    // read fills the buffer unless the file ends, so a short count is the end: 70000 bytes come as
    // 65536 and 4464. A file of exactly 65536 bytes takes a second read that returns 0.
    if (*got < buffer.size()) break;
  }
  return ChosenFile{path_to_bridge_text(path.string()), utf8_lossy(path.filename().string()), size,
                    to_hex(checksum.finish())};
}

Status write_text_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail("cannot write " + path.string() + ": " + system_reason());
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes what is still buffered, so an error such as a full disk may show only now; the
  // check has to come after it.
  out.close();
  if (!out) return fail("cannot write " + path.string() + ": " + system_reason());
  return {};
}

std::optional<std::string> take_scripted_answer(const std::filesystem::path& answer_file) {
  std::ifstream in(answer_file);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  // Closed before the removal, since Windows does not delete a file that this stream still holds
  // open.
  in.close();
  std::error_code ignored;
  std::filesystem::remove(answer_file, ignored);
  // An empty first line counts as cancelled too, and the file is used up all the same.
  if (line.empty()) return std::nullopt;
  return line;
}

// Each branch answers reply once, an unknown operation included.
void DialogFacility::call(std::string_view operation, Json args, Reply reply) {
  if (operation == "open_file") {
    reply(open_file(args));
  } else if (operation == "save_text") {
    reply(save_text(args));
  } else {
    reply(fail("dialog has no operation " + std::string(operation)));
  }
}

// Two layers of result: an error means the chooser failed, an empty optional inside a success
// means the user cancelled. Callers test them in that order.
Result<std::optional<std::string>> DialogFacility::choose(bool save, const std::string& title,
                                                          const std::string& suggested_name) {
  if (!answer_file_.empty()) return take_scripted_answer(answer_file_);
  return shell().backend().choose_file(save, title, suggested_name);
}

CommandResult DialogFacility::open_file(const Json& args) {
  auto title = CommandArgs("open_file", args).string("title");
  if (!title) return fail(title.error());
  // Opening has no name to suggest, hence the empty one.
  auto chosen = choose(false, *title, {});
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return Json(nullptr);
  auto file = describe_file(**chosen);
  if (!file) return fail(file.error());
  Json out;
  out["path"] = file->path;
  out["name"] = file->name;
  out["size"] = file->size;
  out["sha256"] = file->sha256;
  return out;
}

// All three arguments are read before the dialog appears, so a malformed call fails without asking
// the user anything.
CommandResult DialogFacility::save_text(const Json& args) {
  CommandArgs read("save_text", args);
  auto title = read.string("title");
  if (!title) return fail(title.error());
  auto name = read.string("name");
  if (!name) return fail(name.error());
  auto text = read.string("text");
  if (!text) return fail(text.error());
  auto chosen = choose(true, *title, *name);
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return Json(nullptr);
  if (auto written = write_text_file(**chosen, *text); !written) return fail(written.error());
  return Json(path_to_bridge_text(**chosen));
}

}  // namespace veltra
