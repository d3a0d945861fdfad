// A Host that shows the forms as HTML pages to a browser on the local
// machine: the sheet as a window with tabs, list boxes as tables, dialogs as
// group boxes of labelled fields, message boxes as small modal windows, with
// one stylesheet and one script of our own (served at /ui.css and /ui.js).
// The program's forms live on one thread (the UI thread, the one that calls
// Run); the HTTP server's threads hand each request to Handle, which posts
// the user's actions to the UI thread and returns the page that is then on
// top: the newest message box, else the newest dialog, else the property
// sheet. Message boxes and dialogs block their caller, as modal windows do,
// while the UI thread goes on serving requests.
//
// The script sends every action without reloading the page: a tick, a
// choice or a finished text edit reaches the form at once; an edit enables
// the sheet's Apply button before any answer comes; and a long poll of
// /wait shows what the program puts on top by itself (a question a timer
// asks, a notice) as soon as it is there.
//
// The form protocol (application/x-www-form-urlencoded fields of a POST):
//   view=<n>         the view the form was made for; actions on an older view
//                    are ignored (the page is shown again, marked
//                    data-ignored so that the script may repeat the action)
//   has.<id>=1       the box or list <id> was on the form: its state is taken
//                    from v.<id> (absent: not ticked, nothing selected)
//   v.<id>=<value>   a text field's text; "1" for a ticked box; one entry index
//                    per selected list entry
//   press=<id>       the button pressed, after the values were taken; the
//                    sheet's own buttons are "sheet.ok", "sheet.cancel" and
//                    "sheet.apply"; without it the values alone are taken
//   dbl=<id>         a double click on the list <id>
//   tab=<n>          the sheet's page to show, after the values of the page
//                    shown were taken
//   answer=<name>    the button of the message box on top: OK, Cancel, Yes, No
//   token=<secret>   the secret of this run, carried by every form served; a
//                    POST without it is refused (403), so another site that
//                    the user's browser visits cannot post to the forms
// Boxes and lists are taken first, then texts, then the button.
//
// GET /wait?view=<n> answers, within kWaitLimitMs, with the view on top once
// it differs from n ("ended" once the program has ended).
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

// Longest wait of a GET /wait.
inline constexpr int kWaitLimitMs = 25000;

struct WebRequest {
  std::string method;  // "GET" or "POST"
  std::string path;    // without the query
  // Decoded: a POST's form fields, a GET's query fields.
  std::vector<std::pair<std::string, std::string>> fields;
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

  // Queues tasks for the UI thread, one right after the other: no timer
  // fires between them. False after the program ended.
  bool Post(std::vector<std::function<void()>> tasks);
  // Runs tasks and timers until done() holds.
  void Loop(const std::function<bool()>& done);
  // UI thread: a new view is on top (the waiting requests learn of it).
  void BumpView();
  // Waits until the view differs from seen or the program has ended.
  std::string WaitForChange(uint64_t seen);
  // The timers that run now: the top dialog's, or (with no dialog or box
  // open) the sheet's own and those of every page the sheet has created.
  void UpdateTimer();
  // UI thread: takes a POST's actions; false when they were ignored (made
  // for another view).
  bool Act(const WebRequest& request);
  // False when the form is no longer on top afterwards.
  bool ActOnForm(Form& form, const WebRequest& request);
  const Form* TopForm() const;
  std::string Render(bool ignored = false) const;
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
  std::atomic<uint64_t> view_{1};
  std::vector<TimedForm> timers_;
};

}  // namespace platform::ui
