#pragma once
// What a request to end (SIGINT, SIGTERM, SIGHUP; Ctrl+C and a closed console on Windows) does
// to jlflash. With no board being written it ends the program at once. While a board is being
// written the first one only says that the writing will finish, and the program ends as usual
// once it has; a second interrupt or terminate request ends the program at once, whatever the
// board's state. Hangups never do.
#include <functional>
#include <mutex>
#include <string_view>

#include "platform/termination.hpp"

namespace veltra::cli {

class Interrupts {
 public:
  // `say`: tells the user (standard error); `end_now`: ends the process with the exit code.
  Interrupts(std::function<void(std::string_view)> say, std::function<void(int)> end_now);

  // One request to end (from the termination watcher's thread). While a board is being written
  // an interrupt or terminate request after an earlier request ends the program; a hangup
  // never does (a closing terminal may send several, and nobody is left to insist).
  void request(platform::TerminationRequest kind = platform::TerminationRequest::Interrupt);

  // A board is about to be written: false when an interrupt came first, in which case the board
  // must be left alone. Every true is followed by one `writing_ended`.
  bool writing_starts();
  void writing_ended();

  // Whether an interrupt has been requested.
  bool requested() const;

  // From now on the notice that the writing goes on is shown by `show` instead of `say` (the
  // progress bars keep it in view above them); an empty function goes back to `say`. Once this
  // returns, the previous `show` is not called any more.
  void show_notices_with(std::function<void(std::string_view)> show);

 private:
  mutable std::mutex mutex_;
  std::function<void(std::string_view)> say_;
  std::function<void(std::string_view)> show_;
  std::function<void(int)> end_now_;
  int writing_ = 0;
  int requests_ = 0;
};

// Counts one board being written for its lifetime (when `writing_starts` said yes).
class WritingScope {
 public:
  explicit WritingScope(Interrupts* interrupts)
      : interrupts_(interrupts), active_(!interrupts || interrupts->writing_starts()) {}
  ~WritingScope() {
    if (interrupts_ && active_) interrupts_->writing_ended();
  }
  WritingScope(const WritingScope&) = delete;
  WritingScope& operator=(const WritingScope&) = delete;
  bool active() const { return active_; }

 private:
  Interrupts* interrupts_;
  bool active_;
};

}  // namespace veltra::cli

namespace veltra::cli {

// Shows the notices with `show` for its lifetime.
class NoticeRoute {
 public:
  NoticeRoute(Interrupts* interrupts, std::function<void(std::string_view)> show)
      : interrupts_(interrupts) {
    if (interrupts_) interrupts_->show_notices_with(std::move(show));
  }
  ~NoticeRoute() {
    if (interrupts_) interrupts_->show_notices_with({});
  }
  NoticeRoute(const NoticeRoute&) = delete;
  NoticeRoute& operator=(const NoticeRoute&) = delete;

 private:
  Interrupts* interrupts_;
};

}  // namespace veltra::cli
