#include "cli/interrupts.hpp"

#include "cli/exit_codes.hpp"

namespace veltra::cli {

Interrupts::Interrupts(std::function<void(std::string_view)> say, std::function<void(int)> end_now)
    : say_(std::move(say)), end_now_(std::move(end_now)) {}

void Interrupts::request(platform::TerminationRequest kind) {
  using platform::TerminationRequest;
  std::unique_lock lock(mutex_);
  const bool earlier = requests_ > 0;
  ++requests_;
  if (writing_ == 0) {
    lock.unlock();
    end_now_(to_int(ExitCode::Interrupted));
    return;
  }
  // A hangup never insists: nobody is left at the terminal, which may send more than one.
  if (kind == TerminationRequest::HangUp) {
    if (!earlier) {
      (show_ ? show_ : say_)(
          "hung up: the board being written will be finished first, and its result kept (with "
          "--log)");
    }
    return;
  }
  if (!earlier) {
    // Said under the lock, so that a display that stops showing notices is not called later.
    (show_ ? show_ : say_)(
        "interrupted: the board being written will be finished first (interrupt again to quit "
        "now, which may leave the board without a working firmware)");
    return;
  }
  lock.unlock();
  say_("quitting now; the board being written is left unfinished");
  end_now_(to_int(ExitCode::Interrupted));
}

bool Interrupts::writing_starts() {
  std::lock_guard lock(mutex_);
  if (requests_ > 0) return false;
  ++writing_;
  return true;
}

void Interrupts::writing_ended() {
  std::lock_guard lock(mutex_);
  --writing_;
}

void Interrupts::show_notices_with(std::function<void(std::string_view)> show) {
  std::lock_guard lock(mutex_);
  show_ = std::move(show);
}

bool Interrupts::requested() const {
  std::lock_guard lock(mutex_);
  return requests_ > 0;
}

}  // namespace veltra::cli
