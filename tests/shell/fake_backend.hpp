#pragma once
// A window-less backend that records what the shell asks of it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace veltra::testing {

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    events.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, Json>> events;
};

class RecordingBackend final : public ShellBackend {
 public:
  std::shared_ptr<EventSink> events() override { return sink; }
  Status install_menu(const MenuBar&) override { return {}; }
  Result<int> run(Shell& shell) override {
    if (auto ready = shell.ready(); !ready) return fail(ready.error());
    return 0;
  }
  void request_exit(int code) override { exit_code = code; }
  // The user of the file dialogs picks `dialog_answer` (nullopt: cancels); each dialog is noted.
  Result<std::optional<std::string>> choose_file(bool save, const std::string& title,
                                                 const std::string& suggested) override {
    dialogs.push_back((save ? "save " : "open ") + title +
                      (suggested.empty() ? "" : " " + suggested));
    return dialog_answer;
  }

  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::optional<int> exit_code;
  Result<std::optional<std::string>> dialog_answer = std::optional<std::string>();
  std::vector<std::string> dialogs;
};

// Calls a facility through the shell (grants included) and returns its reply.
inline CommandResult call_facility(Shell& shell, std::string_view facility,
                                   std::string_view operation, Json args = Json::object()) {
  std::optional<CommandResult> answer;
  shell.call_facility(facility, operation, std::move(args),
                      [&](CommandResult result) { answer = std::move(result); });
  if (!answer) return fail("no reply");
  return *answer;
}

}  // namespace veltra::testing
