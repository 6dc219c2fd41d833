// Files opened once and checked through the open handle: what the file is is asked of the file
// itself (never of its name again), opening waits for nothing, and the handle stays ours.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/file.hpp"

namespace veltra::platform {
namespace {

namespace fs = std::filesystem;

// Whether others may read a file of these permissions, as OpenFileInfo says it: Windows has no
// such mode bits, so there it is always false.
bool others_may_read(bool by_mode) {
#ifdef _WIN32
  (void)by_mode;
  return false;
#else
  return by_mode;
#endif
}

class ReadOnlyFileTest : public ::testing::Test {
 protected:
  fs::path dir_ = [] {
    auto dir = fs::temp_directory_path() /
               ("veltra-file-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    return dir;
  }();
  ~ReadOnlyFileTest() override {
#ifdef _WIN32
    // A read-only file (owner_read alone) cannot be deleted on Windows.
    for (const auto& entry : fs::recursive_directory_iterator(dir_))
      fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
#endif
    fs::remove_all(dir_);
  }

  fs::path write(const std::string& name, const std::string& text, fs::perms mode) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
    return path;
  }
  static std::string read_all(ReadOnlyFile& file, std::size_t at_most) {
    std::string text(at_most, '\0');
    auto got = file.read({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
    EXPECT_TRUE(got.has_value());
    text.resize(got.value_or(0));
    return text;
  }
};

TEST_F(ReadOnlyFileTest, EveryKindOfFileIsOpenedAtOnceAndToldApart) {
  using P = fs::perms;
#ifndef _WIN32
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: a blocking open would wait for ever
#endif
  const struct {
    fs::path path;
    FileKind kind;
    std::uint64_t size;
    std::optional<bool> others_may_read;  // nullopt: as the umask made it
  } cases[] = {
      {write("private", "12345", P::owner_read | P::owner_write), FileKind::Regular, 5,
       others_may_read(false)},
      {write("group", "", P::owner_read | P::group_read), FileKind::Regular, 0,
       others_may_read(true)},
      {write("world", "ab", P::owner_read | P::others_read), FileKind::Regular, 2,
       others_may_read(true)},
      {dir_, FileKind::Directory, 0, std::nullopt},
#ifdef _WIN32
      {"NUL", FileKind::Other, 0, false},  // a device; Windows has no FIFO in the file system
#else
      {fifo, FileKind::Other, 0, false},  // made 0600
      {"/dev/zero", FileKind::Other, 0, true},
#endif
  };
  for (const auto& c : cases) {
    auto file = ReadOnlyFile::open(c.path);
    ASSERT_TRUE(file) << c.path << ": " << file.error().message();
    auto info = file->info();
    ASSERT_TRUE(info) << c.path;
    EXPECT_EQ(info->kind, c.kind) << c.path;
    if (c.kind == FileKind::Regular) {
      EXPECT_EQ(info->size, c.size) << c.path;
    }
    if (c.others_may_read) {
      EXPECT_EQ(info->others_may_read, *c.others_may_read) << c.path;
    }
  }
}

TEST_F(ReadOnlyFileTest, AMissingFileIsNoSuchFile) {
  auto file = ReadOnlyFile::open(dir_ / "missing");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), std::errc::no_such_file_or_directory);
  auto inside = ReadOnlyFile::open(dir_ / "missing" / "file");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error(), std::errc::no_such_file_or_directory);
}

TEST_F(ReadOnlyFileTest, TheHandleStaysOnTheFileItOpenedWhateverTheNameBecomes) {
  const fs::path path = write("image", "the file that was opened", fs::perms::owner_read);
  auto file = ReadOnlyFile::open(path);
  ASSERT_TRUE(file);
#ifdef _WIN32
  // The name now leads to another file: a check or a read by name would see that one. (Windows
  // does not replace a file that is open; it lets the open file be renamed away.)
  fs::rename(path, dir_ / "moved");
  write("image", "another file", fs::perms::owner_read);
#else
  // The name now leads to a FIFO: a check of the name would see a FIFO, a read by name hang.
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::rename(fifo, path);
#endif
  auto info = file->info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, FileKind::Regular);
  EXPECT_EQ(info->size, 24u);
  EXPECT_EQ(read_all(*file, 100), "the file that was opened");
  EXPECT_EQ(read_all(*file, 100), "");  // at the end
}

TEST_F(ReadOnlyFileTest, ReadsFillTheBufferAcrossPiecesAndStopAtTheEnd) {
  const std::string text(300000, 'x');
  auto file = ReadOnlyFile::open(write("large", text + "end", fs::perms::owner_read));
  ASSERT_TRUE(file);
  EXPECT_EQ(read_all(*file, 300000), text);
  EXPECT_EQ(read_all(*file, 10), "end");
}

#ifndef _WIN32
// Linux only: the inherited descriptors are listed from /proc (docs/windows.md).
TEST_F(ReadOnlyFileTest, ProgramsStartedMeanwhileDoNotInheritTheHandle) {
  const fs::path path = write("secret", "token", fs::perms::owner_read);
  auto file = ReadOnlyFile::open(path);
  ASSERT_TRUE(file);
  const fs::path listing = dir_ / "fds";
  // The shell and ls inherit whatever this process lets them: their open files name it.
  const std::string command = "ls -l /proc/self/fd/ > '" + listing.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(listing);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("/proc/"), std::string::npos) << text.str();  // the listing worked
  EXPECT_EQ(text.str().find(path.string()), std::string::npos) << text.str();
}
#endif  // _WIN32

}  // namespace
}  // namespace veltra::platform
