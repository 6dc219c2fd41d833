// Local firmware files: the path is opened once and the open file is what gets checked and read,
// so a name swapped meanwhile for a FIFO or another file neither hangs the update nor slips an
// unchecked file in; sizes up to the largest known flash are read whole.
#include "firmware/file_source.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace veltra {
namespace {

namespace fs = std::filesystem;

class FirmwareFile : public ::testing::Test {
 protected:
  fs::path dir_ = [] {
    auto dir = fs::temp_directory_path() /
               ("veltra-fw-source-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    return dir;
  }();
  ~FirmwareFile() override { fs::remove_all(dir_); }
};

TEST_F(FirmwareFile, TheLargestImageAnyBoardTakesIsReadWhole) {
  // Flash capacity plus the tag of an encrypted image: a file for the largest known board.
  const fs::path path = dir_ / "full.bin";
  std::ofstream(path, std::ios::binary) << "head";
  fs::resize_file(path, kMaxFirmwareFileBytes);
  EXPECT_EQ(kMaxFirmwareFileBytes, largest_flash_capacity() + 16);
  auto image = read_firmware_file(path.string());
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->size(), kMaxFirmwareFileBytes);
  EXPECT_EQ(std::string(image->begin(), image->begin() + 4), "head");
  EXPECT_TRUE(std::all_of(image->begin() + 4, image->end(), [](auto byte) { return byte == 0; }));
}

#ifndef _WIN32  // FIFOs are Linux's
TEST_F(FirmwareFile, ANameSwappedBetweenAFileAndAFifoNeverHangsNorGivesAnythingElse) {
  // The name is a symbolic link that another thread keeps pointing at a regular file and at a
  // FIFO nobody writes to. Every read either gets the whole file or refuses the FIFO; a read that
  // checked the name and then opened it again would now and then block on the FIFO for ever.
  const fs::path regular = dir_ / "image.bin";
  std::ofstream(regular, std::ios::binary) << "firmware image";
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path name = dir_ / "chosen.bin";
  fs::create_symlink(regular, name);

  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const fs::path next = dir_ / "next";
    for (bool to_fifo = true; !done; to_fifo = !to_fifo) {
      fs::create_symlink(to_fifo ? fifo : regular, next);
      fs::rename(next, name);  // atomic: the name always leads somewhere
    }
  });
  int files = 0;
  int refusals = 0;
  for (int i = 0; i < 3000; ++i) {
    auto image = read_firmware_file(name.string());
    if (image) {
      ++files;
      EXPECT_EQ(std::string(image->begin(), image->end()), "firmware image");
    } else {
      ++refusals;
      EXPECT_EQ(image.error(), "firmware file is not a regular file: " + name.string());
    }
  }
  done = true;
  swapper.join();
  EXPECT_EQ(files + refusals, 3000);
}
#endif

}  // namespace
}  // namespace veltra
