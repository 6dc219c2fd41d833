/*
 * Looks up a call by command name and routes it to its answer. dispatch() answers unknown names
 * itself, runs sync commands in place on the calling thread, and hands async ones to the runtime
 * as a run_async() task, which turns an exception from the body into an error result. Calls
 * registered with Hold::UntilReplied carry a counter mark inside their reply. CommandArgs gives
 * the command bodies checked access to the JSON arguments, with uniform error texts.
 */
#include "shell/router.hpp"

#include <cmath>
#include <cstdio>

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace veltra {

namespace {

// Floats read back with a decimal point, as 1.0 rather than 1.
std::string float_text(double value) {
  // NaN and the infinities come first because JSON has no text for them: dump() would give null.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  Json number = value;
  std::string text = number.dump();
  // An exponent already marks a float, so 1e+20 stays as it is; only bare digits get the ".0".
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

std::string unexpected_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unit value";
  }
}

// Takes everything by value because the coroutine outlives dispatch(). The copy of `body` matters
// too: when it is a coroutine lambda, its captures live in that closure and must last until the
// task ends.
Task<void> run_async(CommandRouter::AsyncCommand body, CommandContext context, CommandArgs args,
                     Reply reply) {
  CommandResult result;
  try {
    // The task is made before the co_await: g++ 12 destroys temporaries of a co_await
    // expression twice.
    auto task = body(std::move(context), std::move(args));
    result = co_await std::move(task);
  } catch (...) {
    result = fail("command failed: " + panic_message(std::current_exception()));
  }
  // Outside the try block, so an exception thrown by the reply itself cannot lead to a second
  // reply.
  reply(std::move(result));
}

// Counts one call for as long as its reply exists: the reply is dropped only after it was sent
// (or with a task the runtime never ran), so the count never reaches zero before the answer.
class HoldMark {
 public:
  explicit HoldMark(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {
    ++*count_;
  }
  ~HoldMark() { --*count_; }
  HoldMark(const HoldMark&) = delete;
  HoldMark& operator=(const HoldMark&) = delete;

 private:
  std::shared_ptr<std::atomic<int>> count_;
};

// std::function needs a copyable target and HoldMark is not copyable, so the mark sits behind a
// shared_ptr. The count falls once, when the last copy of the reply is destroyed.
Reply holding_reply(std::shared_ptr<std::atomic<int>> count, Reply reply) {
  return [reply = std::move(reply), mark = std::make_shared<HoldMark>(std::move(count))](
             CommandResult result) { reply(std::move(result)); };
}

}  // namespace

std::string expected_string_message(const Json& value) {
  return "invalid type: " + unexpected_value(value) + ", expected a string";
}

const Json* CommandArgs::find(std::string_view key) const {
  // Arguments that are no object read as having no keys, so a required string is reported as
  // missing.
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::string CommandArgs::invalid(std::string_view key, std::string_view detail) const {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command_).append("`: ").append(detail);
  return text;
}

Result<std::string> CommandArgs::string(std::string_view key) const {
  const Json* value = find(key);
  if (!value) {
    // For key `path` of command `save`: "invalid args `path` for command `save`: command save
    // missing required key path".
    return fail(invalid(key, "command " + command_ + " missing required key " + std::string(key)));
  }
  if (!value->is_string()) return fail(invalid(key, expected_string_message(*value)));
  return value->get<std::string>();
}

Result<std::optional<std::string>> CommandArgs::optional_string(std::string_view key) const {
  const Json* value = find(key);
  if (!value || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return fail(invalid(key, expected_string_message(*value)));
  return std::optional<std::string>(value->get<std::string>());
}

void CommandRouter::add_sync(std::string name, SyncCommand body) {
  // Adding a name again replaces its entry. dispatch() treats a set `sync` as the choice between
  // the two kinds, so an entry fills just one of them.
  commands_[std::move(name)] = Entry{std::move(body), nullptr};
}

void CommandRouter::add_async(std::string name, AsyncCommand body, Hold hold) {
  commands_[std::move(name)] = Entry{nullptr, std::move(body), hold};
}

std::vector<std::string> CommandRouter::names() const {
  std::vector<std::string> names;
  names.reserve(commands_.size());
  for (const auto& [name, entry] : commands_)
    names.push_back(name);
  return names;
}

bool CommandRouter::contains(std::string_view name) const {
  return commands_.contains(name);
}

void CommandRouter::dispatch(std::string_view name, Json args, Reply reply) {
  auto it = commands_.find(name);
  if (it == commands_.end()) {
    reply(fail("Command " + std::string(name) + " not found"));
    return;
  }
  CommandArgs command_args(std::string(name), std::move(args));
  if (it->second.sync) {
    reply(it->second.sync(context_, command_args));
    return;
  }
  // Checked after the sync branch, so sync commands work without a runtime.
  if (!context_.runtime) {
    reply(fail("async runtime is not running"));
    return;
  }
  // The mark is made before spawn(), so a call still waiting for a worker already counts.
  if (it->second.hold == Hold::UntilReplied) reply = holding_reply(holding_, std::move(reply));
  context_.runtime->spawn(
      run_async(it->second.async, context_, std::move(command_args), std::move(reply)));
}

}  // namespace veltra
