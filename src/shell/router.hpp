#pragma once
// The IPC command table: commands by exact name, their argument checks and their replies.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/task.hpp"
#include "shell/app_handle.hpp"
#include "shell/managed_state.hpp"

namespace veltra {

using CommandResult = Result<Json>;

// Completes one IPC call. Called exactly once, from any thread.
using Reply = std::function<void(CommandResult)>;

// The argument object of one call, with the shell's standard checks.
class CommandArgs {
 public:
  CommandArgs(std::string command, Json args)
      : command_(std::move(command)), args_(std::move(args)) {}

  // A required string argument.
  Result<std::string> string(std::string_view key) const;
  // A string that may also be null or absent (both read as nullopt).
  Result<std::optional<std::string>> optional_string(std::string_view key) const;

  const std::string& command() const { return command_; }
  const Json& json() const { return args_; }

 private:
  std::string invalid(std::string_view key, std::string_view detail) const;
  const Json* find(std::string_view key) const;

  std::string command_;
  Json args_;
};

// The JSON reader's complaint about a value that is not a string, e.g.
// "invalid type: integer `5`, expected a string".
std::string expected_string_message(const Json& value);

struct CommandContext {
  AppHandle app;
  std::shared_ptr<ManagedState> state;
  Runtime* runtime = nullptr;
};

class CommandRouter {
 public:
  using SyncCommand = std::function<CommandResult(CommandContext&, const CommandArgs&)>;
  using AsyncCommand = std::function<Task<CommandResult>(CommandContext, CommandArgs)>;

  CommandRouter(CommandContext context) : context_(std::move(context)) {}

  // A command that runs to completion on the dispatching thread.
  void add_sync(std::string name, SyncCommand body);
  // Whether the application must not end while a call runs (it would leave a board
  // half-written): such calls are counted in `holding()` until their reply has gone out.
  enum class Hold { None, UntilReplied };

  // A command that runs as a task on the async runtime; it reads its arguments inside the task.
  void add_async(std::string name, AsyncCommand body, Hold hold = Hold::None);

  bool contains(std::string_view name) const;
  // Every registered command, in name order (the bridge's contract test compares them with the
  // page's map).
  std::vector<std::string> names() const;

  // Routes one call. Unknown names are answered "Command {name} not found".
  void dispatch(std::string_view name, Json args, Reply reply);

  CommandContext& context() { return context_; }

  // How many calls of holding commands are running or still to be answered.
  std::shared_ptr<const std::atomic<int>> holding() const { return holding_; }

 private:
  struct Entry {
    SyncCommand sync;
    AsyncCommand async;
    Hold hold = Hold::None;
  };
  CommandContext context_;
  std::shared_ptr<std::atomic<int>> holding_ = std::make_shared<std::atomic<int>>(0);
  std::map<std::string, Entry, std::less<>> commands_;
};

}  // namespace veltra
