#pragma once
// Requests from outside to end the program: an interrupt at the terminal, the system's
// terminate request and the loss of the terminal (SIGINT, SIGTERM and SIGHUP on POSIX systems;
// Ctrl+C, Ctrl+Break, closing the console, logging off and shutting down on Windows). The
// program turns them into an orderly end of its own.
//
// Output that can no longer be written (a reader that went away, a closed terminal) is not a
// reason to end: a write to it fails (EPIPE) and the program goes on.
#include <functional>

namespace veltra::platform {

// What asked the program to end.
enum class TerminationRequest {
  Interrupt,  // SIGINT, Ctrl+C, Ctrl+Break: a person at the terminal
  Terminate,  // SIGTERM: the system or another program
  HangUp,     // SIGHUP, the console closed, logoff, shutdown: the session went away. Nobody is
              // left to insist, and a closing terminal may send it more than once.
};

// From now on termination requests no longer end or interrupt the program; they wait for the
// watcher below. Also ignores broken pipes (ignore_broken_pipes). Call first thing in main,
// before any thread starts: threads started later inherit it.
void hold_termination_requests();

// A write to a pipe or socket whose reader went away fails with EPIPE instead of ending the
// program. Programs this one starts begin with the system's default again. Every front end
// calls it first thing in main (hold_termination_requests does it too).
void ignore_broken_pipes();

// Calls `on_request` once per termination request for the rest of the process, on a thread of
// its own (also for requests held before this call). A later call replaces `on_request`.
// Requests that land on a thread a library started before main are handed to the watcher too,
// so the watcher also works in a program that does not hold the requests: there they end the
// program only until the first call.
void watch_termination_requests(std::function<void(TerminationRequest)> on_request);
// The same, for a caller that does not ask what the request was.
void watch_termination_requests(std::function<void()> on_request);

}  // namespace veltra::platform
