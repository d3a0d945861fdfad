// A Host that shows the forms as plain HTML pages to a browser on the local
// machine. The program's forms live on one thread (the UI thread, the one
// that calls Run); the HTTP server's threads hand each request to Handle,
// which posts the user's actions to the UI thread and returns the page that
// is then on top: the newest message box, else the newest dialog, else the
// property sheet. Message boxes and dialogs block their caller, as modal
// windows do, while the UI thread goes on serving requests.
//
// The form protocol (application/x-www-form-urlencoded fields of a POST):
//   view=<n>         the view the form was made for; actions on a view that is
//                    no longer on top are ignored (the page is shown again)
//   has.<id>=1       the box or list <id> was on the form: its state is taken
//                    from v.<id> (absent: not ticked, nothing selected)
//   v.<id>=<value>   a text field's text; "1" for a ticked box; one entry index
//                    per selected list entry
//   press=<id>       the button pressed, after the values were taken; the
//                    sheet's own buttons are "sheet.ok", "sheet.cancel" and
//                    "sheet.apply"
//   dbl=<id>         a double click on the list <id>
//   tab=<n>          the sheet's page to show, after the values of the page
//                    shown were taken
//   press=form.update  takes the values only (the "Update" button)
//   answer=<name>    the button of the message box on top: OK, Cancel, Yes, No
//   token=<secret>   the secret of this run, carried by every form served; a
//                    POST without it is refused (403), so another site that
//                    the user's browser visits cannot post to the forms
// Boxes and lists are taken first, then texts, then the button.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/ui_model.h"

namespace platform::ui {

struct WebRequest {
  std::string method;  // "GET" or "POST"
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> fields;  // decoded
};

struct WebResponse {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
};

// Text with &, <, >, " and ' escaped for HTML.
std::string HtmlEscape(std::string_view text);

class WebHost : public Host {
 public:
  explicit WebHost(std::string program_title);
  ~WebHost() override;

  // Runs program on the calling thread, which becomes the UI thread, and
  // returns its result. Requests that come after it ended get a closing page.
  int Run(const std::function<int()>& program);
  bool finished() const { return finished_.load(); }
  // The secret that every POST must carry as the field "token".
  const std::string& token() const { return token_; }
  // A "Help" link shown beside the sheet's buttons (empty: none). Set before
  // Run.
  void set_help_link(std::string url) { help_link_ = std::move(url); }

  // From any thread.
  WebResponse Handle(const WebRequest& request);

  // UI thread.
  Answer MessageBox(const MessageBoxSpec& msg_box) override;
  int RunDialog(Dialog& dialog) override;
  bool RunSheet(PropertySheet& sheet) override;

 private:
  struct PendingBox {
    MessageBoxSpec msg_box;
    std::optional<Answer> answer;
  };
  struct TimedForm {
    int interval_ms = 0;
    std::function<void()> fire;
    int64_t due_ms = 0;
    const void* owner = nullptr;
  };

  // Queues a task for the UI thread; false after the program ended.
  bool Post(std::function<void()> task);
  // Runs tasks and timers until done() holds.
  void Loop(const std::function<bool()>& done);
  // The timers that run now: the top dialog's, or (with no dialog or box
  // open) those of every page the sheet has created.
  void UpdateTimer();
  // UI thread: takes a POST's actions.
  void Act(const WebRequest& request);
  // False when the form is no longer on top afterwards.
  bool ActOnForm(Form& form, const WebRequest& request);
  const Form* TopForm() const;
  std::string Render() const;
  std::string RenderClosed() const;

  std::string title_;
  std::string token_;
  std::string help_link_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::atomic<bool> finished_{false};
  bool running_ = false;

  // UI-thread state.
  PropertySheet* sheet_ = nullptr;
  std::vector<Dialog*> dialogs_;
  std::vector<PendingBox*> boxes_;
  uint64_t view_ = 1;
  std::vector<TimedForm> timers_;
};

}  // namespace platform::ui
