// One board's stage of an update (the checks for the board, its version before, the flashing,
// the board back or where it is) and the wait for a board still restarting, against the
// simulated board — both of its faces — on a clock the test moves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "config/boards.hpp"
#include "firmware/update.hpp"
#include "hid/board_query.hpp"
#include "sim/board_world.hpp"
#include "sim/hid_adapter.hpp"
#include "sim/usb_loader.hpp"
#include "sim/usb_world.hpp"
#include "uboot/attached.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The bytes follow a fixed pattern, so an image can be rebuilt from its size alone. The product i
// * 13 repeats every 256 bytes; i / 509 shifts the pattern by one every 509 bytes, so stretches
// further on differ. Byte 256 is 0 like byte 0, but byte 512 is 1. Size 0 gives an empty image.
Bytes image_of(std::size_t size) {
  Bytes image(size);
  for (std::size_t i = 0; i < size; ++i)
    image[i] = static_cast<std::uint8_t>(i * 13 + i / 509);
  return image;
}

// A world with the default simulated board at 1-1, its USB face and its HID face, and the
// pipeline's seams bound to them.
class UpdateBoardTest : public ::testing::Test {
 protected:
  // All seams hang on one world, so a board attached here shows up on USB and HID alike. The
  // checks are EXPECT because a constructor cannot use the ASSERT macros, which return.
  UpdateBoardTest() {
    board_ = *world_->attach(sim::default_board());
    face_ = *usb_->face("");
    EXPECT_TRUE(hid_->init());
  }

  // Each call builds a new set of seams over the same world, clock and record of resets, so a
  // reset recorded by one update is seen by the next. The lambdas hold `this`: the set must not
  // outlive the fixture.
  UpdateBoards boards() {
    UpdateBoards boards;
    boards.flasher = make_flasher(usb_->bus(), sim::simulated_loader_image(), clock_);
    boards.attached_boards = [this] { return list_attached_boards(*usb_->bus()); };
    boards.ask_board = [this](const std::string& location, const BoardQuestion& question) {
      ++asked_;
      return ask_board_at(*hid_, location, question, *clock_);
    };
    boards.clock = clock_;
    boards.resets = resets_;
    return boards;
  }

  // Lists what is attached at the moment of the call, so a test that changes the board's state
  // must do so before asking for the target.
  UpdateTarget target(const std::string& location = "1-1") {
    auto attached = list_attached_boards(*usb_->bus());
    EXPECT_TRUE(attached);
    auto chosen = choose_update_board(location, std::nullopt, *attached);
    EXPECT_TRUE(chosen) << chosen.error();
    return *chosen;
  }

  // Runs `work` on a thread of its own while time moves on in small steps; its result.
  template <typename Work>
  auto with_time_moving(Work work) {
    // The work waits on the manual clock, which stands still unless someone advances it; called
    // directly on the test's thread, such a wait would never end. Each 50 us of real waiting is
    // worth 5 ms here, so a 20 s wait takes 4000 steps, at least 0.2 s of real time. get() also
    // passes on an exception thrown by the work.
    auto done = std::async(std::launch::async, std::move(work));
    while (done.wait_for(50us) != std::future_status::ready)
      clock_->advance(5ms);
    return done.get();
  }

  // The seams are built on the calling thread, when the lambda is made. The image and target are
  // captured by reference, which holds because with_time_moving returns only after the work has
  // ended.
  UpdateOutcome update(const Bytes& image, const UpdateTarget& chosen) {
    return with_time_moving(
        [&, boards = boards()] { return update_board(image, chosen, UpdateReports{}, boards); });
  }

  // Changes a copy of the current settings and puts it back whole, so settings the caller does not
  // mention keep their values.
  void set_usb(const std::function<void(sim::SimUbootBoardConfig&)>& change) {
    auto config = face_->config();
    change(config);
    face_->configure(config);
  }

  // The order of these members matters: they are initialised from top to bottom, the world takes
  // the clock, and both the USB and the HID side take the world.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<sim::World> world_ = std::make_shared<sim::World>(clock_);
  std::shared_ptr<sim::SimUsbWorld> usb_ = sim::SimUsbWorld::make(world_);
  std::shared_ptr<HidApi> hid_ = sim::make_sim_hid_api(world_);
  std::shared_ptr<RecentResets> resets_ = std::make_shared<RecentResets>();
  std::shared_ptr<sim::Board> board_;
  std::shared_ptr<sim::SimUbootBoard> face_;
  // Counted on the thread that runs the update and read by the test, hence atomic.
  std::atomic<int> asked_ = 0;
};

TEST_F(UpdateBoardTest, TheBoardComesBackAndAnswersItsNewVersion) {
  const Bytes image = image_of(10'000);
  const UpdateOutcome outcome = update(image, target());
  ASSERT_TRUE(outcome.ok()) << *outcome.error;
  EXPECT_EQ(outcome.device, "1-1");
  EXPECT_EQ(outcome.product, "Veltra Lite");
  EXPECT_EQ(outcome.serial_number, "SIM0001");
  EXPECT_EQ(outcome.board, BoardWhereabouts::Running);
  EXPECT_EQ(outcome.version_before, "1.4.2");
  // The expected version is computed from the digest of the image sent, so it shows that the board
  // runs this very image and not merely that it answered.
  EXPECT_EQ(outcome.version_after, sim::image_version(sim::sha256_hex(image)));
  EXPECT_EQ(outcome.flash_capacity, kSimulatedFlashCapacity);
  EXPECT_EQ(outcome.image_size, image.size());
  EXPECT_GT(outcome.seconds, 0);
  EXPECT_EQ(face_->state(), sim::SimBoardState::Runtime);
  // The reset was recorded for a board restarting after it.
  EXPECT_TRUE(resets_->last_reset("1-1"));
}

TEST_F(UpdateBoardTest, ImagesThatDoNotFitAreRefusedWithTheBoardUntouched) {
  // Taken before any update, to be compared with the flash after both refusals.
  const std::string factory = *face_->flash_sha256(0, kSimulatedFlashCapacity);
  const std::uint64_t capacity = kSimulatedFlashCapacity;
  const struct {
    std::size_t size;
    std::string error;
  } cases[] = {
      {capacity + 1, "firmware image too large for the board: " + std::to_string(capacity + 1) +
                         " bytes, its flash holds " + std::to_string(capacity) + " bytes"},
      {0, "empty firmware image"},
  };
  for (const auto& c : cases) {
    const UpdateOutcome outcome = update(image_of(c.size), target());
    // The error is optional: an update that wrongly succeeded would leave it empty, and that
    // compares unequal to any text, the empty one included.
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.board, BoardWhereabouts::Untouched);
    EXPECT_EQ(outcome.flash_capacity, capacity);
    EXPECT_EQ(outcome.image_size, c.size);
  }
  // Nothing reached the board: no USB command, no reboot, not even a question over HID.
  EXPECT_TRUE(face_->command_log().empty());
  EXPECT_EQ(face_->state(), sim::SimBoardState::Runtime);
  EXPECT_EQ(*face_->flash_sha256(0, kSimulatedFlashCapacity), factory);
  // The count covers both cases: the size is checked before the board is asked for its version.
  EXPECT_EQ(asked_, 0);
}

TEST_F(UpdateBoardTest, ABoardInUpdateModeHasNoKnownCapacityAndIsFlashedAnyway) {
  // Must come before target(), which reads the mode from the list of attached boards.
  face_->set_state(sim::SimBoardState::Uboot);
  const UpdateTarget chosen = target();
  ASSERT_TRUE(chosen.board && chosen.board->in_update_mode);
  const Bytes image = image_of(5'000);
  const UpdateOutcome outcome = update(image, chosen);
  ASSERT_TRUE(outcome.ok()) << *outcome.error;
  EXPECT_EQ(outcome.flash_capacity, std::nullopt);  // the size check was skipped
  EXPECT_EQ(outcome.version_before, std::nullopt);  // not running: not asked
  // Back, it is named and asked as a running board.
  EXPECT_EQ(outcome.product, "Veltra Lite");
  EXPECT_EQ(outcome.version_after, sim::image_version(sim::sha256_hex(image)));
}

TEST_F(UpdateBoardTest, AFailureSaysWhereTheBoardIs) {
  const struct {
    const char* name;
    std::function<void()> fault;
    BoardWhereabouts where;
  } cases[] = {
      {"a block that fails three times", [this] { face_->fail_flash_write(0, 3); },
       BoardWhereabouts::UpdateMode},
      {"the board drops off the bus",
       [this] {
         // The fault is tied to the write command, so it strikes when the board has already left
         // its firmware for update mode.
         face_->inject({CMD_WRITE_FLASH, sim::SimCommandFault::Kind::Vanish});
       },
       BoardWhereabouts::Gone},
      {"the reboot request cannot open the board",
       [this] {
         // Only opening fails, so the board is still listed and chosen; the reboot request never
         // gets to it and it goes on running its firmware.
         sim::SimUsbFailures failures;
         failures.open = UsbError::Kind::Access;
         face_->set_failures(failures);
       },
       BoardWhereabouts::Running},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case leaves the board in another state, gone or in update mode, and may leave faults
    // behind. All three are reset before the next fault is set, or one case would decide the
    // outcome of the following one.
    face_->clear_faults();
    face_->set_failures({});
    face_->set_state(sim::SimBoardState::Runtime);
    c.fault();
    const UpdateOutcome outcome = update(image_of(9'000), target());
    EXPECT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.board, c.where);
    EXPECT_EQ(outcome.version_after, std::nullopt);
  }
}

TEST_F(UpdateBoardTest, ABoardThatDoesNotComeBackIsLookedForAtMostTwentySeconds) {
  // Three times the 20 s wait, so the board cannot turn up before the update gives up.
  set_usb([](sim::SimUbootBoardConfig& config) { config.boot_delay = 60s; });
  const UpdateOutcome outcome = update(image_of(6'000), target());
  ASSERT_TRUE(outcome.ok()) << *outcome.error;  // the write itself succeeded
  EXPECT_EQ(outcome.board, BoardWhereabouts::Gone);
  EXPECT_EQ(outcome.version_after, std::nullopt);
  const auto reset = resets_->last_reset("1-1");
  ASSERT_TRUE(reset);
  // The wait is measured from the recorded reset, not from the start of the update. The extra
  // second leaves room for the steps in which the clock moves.
  EXPECT_GE(clock_->now() - *reset, update_timing::kBoardBackWait);
  EXPECT_LT(clock_->now() - *reset, update_timing::kBoardBackWait + 1s);
}

TEST_F(UpdateBoardTest, ABoardThatRunsButGivesNoVersionIsAskedTwiceAfterTheUpdate) {
  // As a firmware that answers `version` with an error line would.
  const UpdateOutcome outcome = with_time_moving([&, boards = boards()] {
    // The captured set is const inside this lambda, so a copy is changed. Only the question is
    // replaced; the replacement has to count in asked_ itself, since the original no longer runs.
    auto quiet = boards;
    quiet.ask_board = [this](const std::string& location, const BoardQuestion& question) {
      ++asked_;
      BoardQuestion other = question;
      other.line = "nonsense";  // answered "ERR unknown command: nonsense"
      return ask_board_at(*hid_, location, other, *clock_);
    };
    return update_board(image_of(4'000), target(), UpdateReports{}, quiet);
  });
  ASSERT_TRUE(outcome.ok()) << *outcome.error;
  EXPECT_EQ(outcome.board, BoardWhereabouts::Running);
  EXPECT_EQ(outcome.version_before, std::nullopt);
  EXPECT_EQ(outcome.version_after, std::nullopt);
  EXPECT_EQ(asked_, 1 + 2);  // once before, twice after
}

// ---- a board still restarting after the update before ---------------------------------------

class RestartingBoardTest : public UpdateBoardTest {
 protected:
  RestartingBoardTest() {
    // The stream is a temporary: it is closed at the end of this statement, so the file is
    // complete before a test reads it.
    std::ofstream(file_, std::ios::binary)
        .write(reinterpret_cast<const char*>(image_.data()),
               static_cast<std::streamsize>(image_.size()));
  }
  // The thread of restart_board sleeps on the manual clock, and the future's destructor blocks
  // until that thread ends. With nobody advancing the clock any more it would block for ever.
  // valid() covers a test that restarted nothing.
  ~RestartingBoardTest() override {
    // A board still away comes back before the world goes.
    while (restarted_.valid() && restarted_.wait_for(50us) != std::future_status::ready)
      clock_->advance(5ms);
    std::filesystem::remove(file_);
  }

  // Takes the whole path of an update, from reading the file and choosing the board to the
  // outcome. Without a device the choice is left to the update.
  UpdateOutcome run(std::optional<std::string> device, const UpdateBoards& boards) {
    FirmwareUpdateRequest request;
    request.file_path = file_.string();
    request.device = std::move(device);
    return with_time_moving(
        [&] { return run_firmware_update({}, request, std::nullopt, boards, {}); });
  }

  // The board restarts as it does after an update: off the bus for `delay`, then running.
  void restart_board(Clock::Duration delay) {
    // The board is gone and its reset recorded before this returns, so an update started next
    // cannot still find it running. The delay counts from when the thread reaches its sleep, so
    // the board is away for at least `delay`. Use it once per test: replacing an unfinished future
    // would block.
    face_->set_state(sim::SimBoardState::Gone);
    resets_->record("1-1", clock_->now());
    restarted_ = std::async(std::launch::async, [this, delay] {
      clock_->sleep_for(delay);
      face_->set_state(sim::SimBoardState::Runtime);
    });
  }
  std::future<void> restarted_;

  const Bytes image_ = image_of(7'000);
  const std::filesystem::path file_ = std::filesystem::temp_directory_path() /
                                      ("veltra-restart-" + std::to_string(::getpid()) + ".bin");
};

TEST_F(RestartingBoardTest, WithoutTheRecordTheUpdateFindsNoBoard) {
  UpdateBoards forgetful = boards();
  // Drops the pointer in this copy only; the reset is still recorded in the fixture's own record,
  // which this update cannot see.
  forgetful.resets.reset();
  restart_board(3s);
  const UpdateOutcome outcome = run("1-1", forgetful);
  EXPECT_EQ(outcome.error, "no board at USB location 1-1 (attached: none)");
  EXPECT_EQ(outcome.board, BoardWhereabouts::Untouched);
}

TEST_F(RestartingBoardTest, AnUpdateNamedForTheBoardWaitsForIt) {
  restart_board(3s);
  const auto start = clock_->now();
  const UpdateOutcome outcome = run("1-1", boards());
  ASSERT_TRUE(outcome.ok()) << *outcome.error;
  EXPECT_EQ(outcome.version_after, sim::image_version(sim::sha256_hex(image_)));
  // It waited for the board, and not much longer than the board took.
  EXPECT_GE(clock_->now() - start, 3s);
}

TEST_F(RestartingBoardTest, AnUpdateNamingNoBoardWaitsForItToo) {
  // Without waiting, "the only board attached" would be nothing: whichever board shows up in
  // update mode within 20 s, which a restarting board never does.
  restart_board(2s);
  const UpdateOutcome outcome = run(std::nullopt, boards());
  ASSERT_TRUE(outcome.ok()) << *outcome.error;
  EXPECT_EQ(outcome.device, "1-1");
}

TEST_F(RestartingBoardTest, TheWaitEndsTwentySecondsAfterTheReset) {
  // Longer than the restart wait, so the board is still away in both runs below; the destructor
  // lets the remaining time pass.
  restart_board(60s);
  const auto start = clock_->now();
  const UpdateOutcome outcome = run("1-1", boards());
  EXPECT_EQ(outcome.error, "no board at USB location 1-1 (attached: none)");
  EXPECT_GE(clock_->now() - start, update_timing::kRestartWait);
  EXPECT_LT(clock_->now() - start, update_timing::kRestartWait + 1s);
  // A reset longer ago is not waited for at all.
  const auto later = clock_->now();
  EXPECT_EQ(run("1-1", boards()).error, "no board at USB location 1-1 (attached: none)");
  EXPECT_LT(clock_->now() - later, 1s);
}

// ---- the outcome as the window and the command-line tool read it ----------------------------

TEST(UpdateOutcomeJson, MembersInTheirOrderAndNullsForWhatIsNotKnown) {
  UpdateOutcome done;
  done.device = "1-2";
  done.serial_number = "SIM0002";
  done.product = "Veltra Lite";
  done.board = BoardWhereabouts::Running;
  done.version_before = "1.4.2";
  done.version_after = "image-0123456789abcdef";
  done.flash_capacity = 8388608;
  done.image_size = 10000;
  done.seconds = 3.25;
  // The text itself is compared, which pins the order of the members and that unknown values are
  // written as null rather than left out.
  EXPECT_EQ(to_json(done).dump(),
            R"({"ok":true,"error":null,"device":"1-2","serial_number":"SIM0002",)"
            R"("product":"Veltra Lite","board":"running","version_before":"1.4.2",)"
            R"("version_after":"image-0123456789abcdef","flash_capacity":8388608,)"
            R"("image_size":10000,"seconds":3.25})");
  UpdateOutcome failed;
  // Setting the error is enough to turn "ok" to false; no separate flag is set here. The members
  // left alone show the defaults: null, and 0.0 for the seconds.
  failed.error = "command 0xfb00 failed, CSW status 1";
  failed.board = BoardWhereabouts::UpdateMode;
  EXPECT_EQ(to_json(failed).dump(),
            R"({"ok":false,"error":"command 0xfb00 failed, CSW status 1","device":null,)"
            R"("serial_number":null,"product":null,"board":"update-mode","version_before":null,)"
            R"("version_after":null,"flash_capacity":null,"image_size":null,"seconds":0.0})");
  const std::pair<BoardWhereabouts, const char*> names[] = {
      {BoardWhereabouts::Untouched, "untouched"},
      {BoardWhereabouts::Running, "running"},
      {BoardWhereabouts::UpdateMode, "update-mode"},
      {BoardWhereabouts::Gone, "gone"},
      {BoardWhereabouts::Unknown, "unknown"}};
  for (const auto& [where, name] : names)
    EXPECT_EQ(whereabouts_name(where), name);
}

TEST(FlashCapacity, KnownForRunningBoardsOfAModelInTheTable) {
  // In turn: a running board in the table, a board in update mode, a running board of an unlisted
  // model, and no board at all. Only the first has a capacity.
  const struct {
    std::optional<AttachedBoard> board;
    std::optional<std::uint64_t> capacity;
  } cases[] = {
      {AttachedBoard{"1-1", kSimulatedVendorId, kSimulatedProductId, false}, 8388608},
      {AttachedBoard{"1-1", kSimulatedUbootVendorId, kSimulatedUbootProductId, true}, std::nullopt},
      {AttachedBoard{"1-1", 0x5a10, 0x0002, false}, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(flash_capacity_of(c.board), c.capacity);
  // An image that fills the flash exactly is accepted; the limit is inclusive. With no capacity
  // known, 9000000 bytes pass too, though the simulated board could not hold them.
  EXPECT_EQ(check_image_for_board(8388608, 8388608), Status{});
  EXPECT_EQ(check_image_for_board(9000000, std::nullopt), Status{});
  EXPECT_EQ(check_image_for_board(9000000, 8388608).error(),
            "firmware image too large for the board: 9000000 bytes, its flash holds 8388608 "
            "bytes");
  EXPECT_EQ(check_image_for_board(0, 8388608).error(), "empty firmware image");
  // An unknown capacity does not lift every limit: 4294967297 bytes, one more than 2^32, are
  // refused without a board to compare with.
  EXPECT_FALSE(check_image_for_board((std::uint64_t{1} << 32) + 1, std::nullopt));
}

}  // namespace
}  // namespace veltra
