#pragma once
// Requests from outside to end the program: an interrupt at the terminal and the system's
// terminate request (SIGINT and SIGTERM on POSIX systems; Ctrl+C, Ctrl+Break and closing the
// console on Windows). The program turns them into an orderly end of its own.
#include <functional>

namespace veltra::platform {

// From now on termination requests no longer end or interrupt the program; they wait for the
// watcher below. Call first thing in main, before any thread starts: threads started later
// inherit it.
void hold_termination_requests();

// Calls `on_request` once per termination request for the rest of the process, on a thread of
// its own (also for requests held before this call). A later call replaces `on_request`.
// Requests that land on a thread a library started before main are handed to the watcher too.
void watch_termination_requests(std::function<void()> on_request);

}  // namespace veltra::platform
