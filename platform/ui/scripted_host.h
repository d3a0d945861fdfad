// A Host for tests: records every message box and answers from a script;
// dialogs are driven by the test's handlers.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/ui_model.h"

namespace platform::ui {

class ScriptedHost : public Host {
 public:
  // The answers given to the next message boxes, in order. When none is left,
  // a box gets its default answer (the first button unless said otherwise).
  std::deque<Answer> answers;
  // Every box shown.
  std::vector<MessageBoxSpec> shown;
  // Handlers for the next dialogs, in order: each gets the opened dialog and
  // plays the user (types, ticks, presses). A dialog that is still open after
  // its handler (or without one) ends as cancelled.
  std::deque<std::function<void(Dialog&)>> dialogs;
  // Titles of the dialogs run.
  std::vector<std::string> dialogs_run;
  // Highest busy count seen.
  int max_busy = 0;

  Answer MessageBox(const MessageBoxSpec& msg_box) override {
    shown.push_back(msg_box);
    if (busy() > max_busy) max_busy = busy();
    if (!answers.empty()) {
      Answer a = answers.front();
      answers.pop_front();
      return a;
    }
    if (msg_box.default_answer != Answer::kOk) return msg_box.default_answer;
    return AnswersOf(msg_box.buttons).front();
  }

  int RunDialog(Dialog& dialog) override {
    dialogs_run.push_back(dialog.title());
    dialog.Restart();
    dialog.OnInit();
    if (!dialogs.empty()) {
      auto handler = std::move(dialogs.front());
      dialogs.pop_front();
      if (handler) handler(dialog);
    }
    if (!dialog.ended()) dialog.End(0);
    dialog.OnDestroy();
    return dialog.result();
  }

  bool RunSheet(PropertySheet& sheet) override {
    sheet.Open();
    return sheet.Ok();
  }

  // The text of the last box shown; empty when none.
  std::string last() const { return shown.empty() ? std::string() : shown.back().text; }
  // Texts of the boxes shown, and forgets them.
  std::vector<std::string> TakeTexts() {
    std::vector<std::string> t;
    for (auto& s : shown) t.push_back(s.text);
    shown.clear();
    return t;
  }
};

}  // namespace platform::ui
