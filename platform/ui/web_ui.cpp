#include "platform/ui/web_ui.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>

#include "platform/os/clock.h"

namespace platform::ui {
namespace {

// Longest wait of the UI thread between looks at its timer.
constexpr int kLoopSliceMs = 250;

const std::string* Field(const WebRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.fields) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::vector<const std::string*> Fields(const WebRequest& r, std::string_view name) {
  std::vector<const std::string*> out;
  for (const auto& [k, v] : r.fields) {
    if (k == name) out.push_back(&v);
  }
  return out;
}

std::optional<size_t> ParseIndex(const std::string& text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  size_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  return v;
}

// Line ends of message texts become <br>.
std::string HtmlText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "<br>\n";
    } else if (c == '\n') {
      out += "<br>\n";
    } else {
      out += HtmlEscape(std::string_view(&text[i], 1));
    }
  }
  return out;
}

const char* IconName(Icon icon) {
  switch (icon) {
    case Icon::kInformation:
      return "information";
    case Icon::kWarning:
      return "warning";
    case Icon::kError:
      return "error";
    case Icon::kQuestion:
      return "question";
    case Icon::kNone:
      break;
  }
  return "none";
}

// A caption without its keyboard mnemonic marks: "&Add" shows as "Add",
// "&&" as "&".
std::string Caption(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return HtmlEscape(out);
}

std::string Attr(bool on, const char* name) { return on ? std::string(" ") + name : std::string(); }

void RenderControl(std::string& out, const Control& c) {
  if (!c.visible) return;
  const bool usable = c.enabled;
  std::string id = HtmlEscape(c.id);
  out += "<div class=\"control\" id=\"c-" + id + "\">";
  switch (c.kind) {
    case ControlKind::kLabel:
      out += "<span>" + HtmlText(c.label) + "</span>";
      break;
    case ControlKind::kText:
    case ControlKind::kPassword: {
      out += "<label>" + HtmlEscape(c.label) + " <input type=\"";
      out += c.kind == ControlKind::kPassword ? "password" : "text";
      out += "\" name=\"v." + id + "\" value=\"" + HtmlEscape(c.text) + "\"";
      if (c.max_length) out += " maxlength=\"" + std::to_string(c.max_length) + "\"";
      out += Attr(!usable, "disabled") + "></label>";
      break;
    }
    case ControlKind::kMultiLineText:
      out += "<label>" + HtmlEscape(c.label) + "<br><textarea name=\"v." + id +
             "\" rows=\"4\" cols=\"60\"" + Attr(!usable, "disabled") + ">" + HtmlEscape(c.text) +
             "</textarea></label>";
      break;
    case ControlKind::kCheck:
      if (usable) out += "<input type=\"hidden\" name=\"has." + id + "\" value=\"1\">";
      out += "<label><input type=\"checkbox\" name=\"v." + id + "\" value=\"1\"" +
             Attr(c.checked, "checked") + Attr(!usable, "disabled") + "> " +
             Caption(c.label) + "</label>";
      break;
    case ControlKind::kList: {
      if (usable) out += "<input type=\"hidden\" name=\"has." + id + "\" value=\"1\">";
      out += "<label>" + HtmlEscape(c.label) + "<br><select name=\"v." + id + "\" size=\"" +
             std::to_string(std::clamp<size_t>(c.items.size(), 2, 10)) + "\"" +
             Attr(c.multi_select, "multiple") + Attr(!usable, "disabled") + ">";
      for (size_t i = 0; i < c.items.size(); ++i) {
        bool sel = std::find(c.selected.begin(), c.selected.end(), i) != c.selected.end();
        // Tabs separate the columns of an entry.
        std::string shown = c.items[i];
        std::replace(shown.begin(), shown.end(), '\t', ' ');
        out += "<option value=\"" + std::to_string(i) + "\"" + Attr(sel, "selected") + ">" +
               HtmlEscape(shown) + "</option>";
      }
      out += "</select></label>";
      break;
    }
    case ControlKind::kButton:
      out += "<button type=\"submit\" name=\"press\" value=\"" + id + "\"" +
             Attr(!usable, "disabled") + ">" + Caption(c.label) + "</button>";
      break;
  }
  out += "</div>\n";
}

std::string Head(const std::string& title) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + HtmlEscape(title) +
         "</title></head>\n<body>\n";
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// 128 random bits as hexadecimal text.
std::string MakeToken() {
  std::random_device random;
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 8; ++i) {
    unsigned v = random() & 0xFFFFu;
    for (int j = 0; j < 4; ++j) token += kHex[(v >> (12 - 4 * j)) & 0xF];
  }
  return token;
}

}  // namespace

WebHost::WebHost(std::string program_title)
    : title_(std::move(program_title)), token_(MakeToken()) {}
WebHost::~WebHost() = default;

bool WebHost::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_.load()) return false;
  tasks_.push_back(std::move(task));
  cv_.notify_all();
  return true;
}

int WebHost::Run(const std::function<int()>& program) {
  running_ = true;
  int result = program();
  std::deque<std::function<void()>> rest;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    rest.swap(tasks_);
  }
  sheet_ = nullptr;
  dialogs_.clear();
  for (auto& t : rest) t();
  return result;
}

void WebHost::UpdateTimer() {
  std::vector<TimedForm> next;
  auto add = [&](const void* owner, int interval, std::function<void()> fire) {
    if (interval <= 0) return;
    TimedForm t;
    t.owner = owner;
    t.interval_ms = interval;
    t.fire = std::move(fire);
    t.due_ms = MonotonicMs() + interval;
    for (const TimedForm& old : timers_) {
      if (old.owner == owner && old.interval_ms == interval) t.due_ms = old.due_ms;
    }
    next.push_back(std::move(t));
  };
  if (!boxes_.empty()) {
    // No timers while a message box waits.
  } else if (!dialogs_.empty()) {
    Dialog* d = dialogs_.back();
    add(d, d->timer_ms(), [d] { d->OnTimer(); });
  } else if (sheet_ && !sheet_->closed()) {
    for (size_t i = 0; i < sheet_->page_count(); ++i) {
      Page* p = &sheet_->page(i);
      if (p->created()) add(p, p->timer_ms(), [p] { p->OnTimer(); });
    }
  }
  timers_ = std::move(next);
}

void WebHost::Loop(const std::function<bool()>& done) {
  while (!done()) {
    UpdateTimer();
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (tasks_.empty()) {
        int wait = kLoopSliceMs;
        for (const TimedForm& t : timers_) {
          wait = static_cast<int>(std::clamp<int64_t>(t.due_ms - MonotonicMs(), 0, wait));
        }
        cv_.wait_for(lock, std::chrono::milliseconds(wait), [&] { return !tasks_.empty(); });
      }
      if (!tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
    }
    if (task) {
      task();
      continue;
    }
    // One due timer per turn: the forms may change under it.
    for (TimedForm& t : timers_) {
      if (MonotonicMs() < t.due_ms) continue;
      t.due_ms = MonotonicMs() + t.interval_ms;
      auto fire = t.fire;
      fire();
      break;
    }
  }
}

Answer WebHost::MessageBox(const MessageBoxSpec& msg_box) {
  PendingBox box{msg_box, std::nullopt};
  boxes_.push_back(&box);
  ++view_;
  Loop([&] { return box.answer.has_value(); });
  boxes_.erase(std::find(boxes_.begin(), boxes_.end(), &box));
  ++view_;
  return *box.answer;
}

int WebHost::RunDialog(Dialog& dialog) {
  dialog.Restart();
  dialogs_.push_back(&dialog);
  ++view_;
  dialog.OnInit();
  Loop([&] { return dialog.ended(); });
  dialog.OnDestroy();
  dialogs_.erase(std::find(dialogs_.begin(), dialogs_.end(), &dialog));
  ++view_;
  return dialog.result();
}

bool WebHost::RunSheet(PropertySheet& sheet) {
  PropertySheet* outer = sheet_;
  sheet_ = &sheet;
  ++view_;
  sheet.Open();
  Loop([&] { return sheet.closed(); });
  sheet_ = outer;
  ++view_;
  return sheet.closed_with_ok();
}

WebResponse WebHost::Handle(const WebRequest& request) {
  WebResponse response;
  if (request.path != "/") {
    response.status = 404;
    response.content_type = "text/plain";
    response.body = "Not found\n";
    return response;
  }
  if (request.method != "GET" && request.method != "POST") {
    response.status = 405;
    response.content_type = "text/plain";
    response.body = "Method not allowed\n";
    return response;
  }
  if (request.method == "POST") {
    const std::string* token = Field(request, "token");
    if (!token || *token != token_) {
      response.status = 403;
      response.content_type = "text/plain";
      response.body = "Forbidden\n";
      return response;
    }
  }
  auto page = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = page->get_future();
  bool posted = true;
  if (request.method == "POST") {
    // One task takes the actions and then renders: a message box that the
    // actions raise runs the render task below inside its own wait.
    posted = Post([this, request] { Act(request); });
  }
  if (posted) {
    posted = Post([this, page] { page->set_value(finished_ ? RenderClosed() : Render()); });
  }
  if (!posted) {
    response.body = RenderClosed();
    return response;
  }
  response.body = result.get();
  return response;
}

void WebHost::Act(const WebRequest& request) {
  const std::string* view = Field(request, "view");
  if (!view || *view != std::to_string(view_)) return;  // made for another view
  if (!boxes_.empty()) {
    const std::string* answer = Field(request, "answer");
    if (!answer) return;
    PendingBox* box = boxes_.back();
    for (Answer a : AnswersOf(box->msg_box.buttons)) {
      if (*answer == AnswerName(a)) box->answer = a;
    }
    return;
  }
  if (!dialogs_.empty()) {
    ActOnForm(*dialogs_.back(), request);
    return;
  }
  if (!sheet_ || sheet_->closed()) return;
  Page& page = sheet_->active_page();
  if (const std::string* tab = Field(request, "tab")) {
    // The page keeps what was typed on it before another is shown.
    WebRequest values = request;
    std::erase_if(values.fields, [](const auto& f) { return f.first == "press" || f.first == "dbl"; });
    if (!ActOnForm(page, values) || !sheet_ || sheet_->closed()) return;
    if (auto i = ParseIndex(*tab); i && *i < sheet_->page_count()) {
      sheet_->Activate(*i);
      ++view_;
    }
    return;
  }
  const std::string* press = Field(request, "press");
  if (!press || press->rfind("sheet.", 0) != 0) {
    ActOnForm(page, request);
    return;
  }
  // The sheet's buttons take the page's values first.
  WebRequest values = request;
  std::erase_if(values.fields, [](const auto& f) { return f.first == "press"; });
  if (!ActOnForm(page, values) || !sheet_ || sheet_->closed()) return;
  if (*press == "sheet.apply") {
    if (sheet_->apply_enabled()) sheet_->Apply();
  } else if (*press == "sheet.ok") {
    sheet_->Ok();
  } else if (*press == "sheet.cancel") {
    sheet_->Cancel();
  }
  ++view_;
}

const Form* WebHost::TopForm() const {
  if (!boxes_.empty()) return nullptr;
  if (!dialogs_.empty()) return dialogs_.back();
  if (sheet_ && !sheet_->closed() && sheet_->page_count() > 0) return &sheet_->active_page();
  return nullptr;
}

bool WebHost::ActOnForm(Form& form, const WebRequest& request) {
  // The form may go away (a dialog ends, another page is shown): stop as soon
  // as it is no longer on top.
  ++view_;
  std::vector<std::string> ids;
  for (const auto& c : form.controls()) ids.push_back(c->id);
  for (const std::string& id : ids) {
    if (TopForm() != &form) return false;
    Control* c = form.Find(id);
    if (!c || !Field(request, "has." + id)) continue;
    if (c->kind == ControlKind::kCheck) {
      const std::string* v = Field(request, "v." + id);
      form.SetChecked(id, v && *v == "1");
    } else if (c->kind == ControlKind::kList) {
      std::vector<size_t> sel;
      for (const std::string* v : Fields(request, "v." + id)) {
        if (auto i = ParseIndex(*v)) sel.push_back(*i);
      }
      form.Select(id, sel);
    }
  }
  for (const std::string& id : ids) {
    if (TopForm() != &form) return false;
    Control* c = form.Find(id);
    if (!c) continue;
    if (c->kind != ControlKind::kText && c->kind != ControlKind::kPassword &&
        c->kind != ControlKind::kMultiLineText) {
      continue;
    }
    if (const std::string* v = Field(request, "v." + id)) form.Type(id, *v);
  }
  if (TopForm() != &form) return false;
  if (const std::string* dbl = Field(request, "dbl")) {
    form.DoubleClick(*dbl);
    if (TopForm() != &form) return false;
  }
  if (const std::string* press = Field(request, "press")) form.Press(*press);
  return TopForm() == &form;
}

std::string WebHost::RenderClosed() const {
  return Head(title_) + "<h1>" + HtmlEscape(title_) +
         "</h1>\n<p class=\"closed\">The configuration program has ended.</p>\n</body></html>\n";
}

std::string WebHost::Render() const {
  std::string out;
  const std::string view = "<input type=\"hidden\" name=\"view\" value=\"" +
                           std::to_string(view_) +
                           "\">\n<input type=\"hidden\" name=\"token\" value=\"" + token_ +
                           "\">\n";
  if (!boxes_.empty()) {
    const MessageBoxSpec& s = boxes_.back()->msg_box;
    out = Head(s.caption);
    out += "<h1>" + HtmlEscape(s.caption) + "</h1>\n<form method=\"post\" action=\"/\">\n" + view;
    out += "<p class=\"message " + std::string(IconName(s.icon)) + "\">" + HtmlText(s.text) +
           "</p>\n";
    Answer def = s.default_answer == Answer::kOk ? AnswersOf(s.buttons).front() : s.default_answer;
    for (Answer a : AnswersOf(s.buttons)) {
      out += "<button type=\"submit\" name=\"answer\" value=\"" + std::string(AnswerName(a)) +
             "\"" + Attr(a == def, "autofocus") + ">" + AnswerName(a) + "</button>\n";
    }
    out += "</form>\n</body></html>\n";
    return out;
  }
  const Form* form = nullptr;
  if (!dialogs_.empty()) {
    form = dialogs_.back();
    out = Head(form->title());
    out += "<h1>" + HtmlEscape(form->title()) + "</h1>\n";
  } else if (sheet_ && !sheet_->closed()) {
    out = Head(sheet_->title());
    out += "<h1>" + HtmlEscape(sheet_->title()) + "</h1>\n";
  } else {
    return RenderClosed();
  }
  if (busy() > 0) out += "<p class=\"busy\">Working...</p>\n";
  out += "<form method=\"post\" action=\"/\">\n" + view;
  if (dialogs_.empty()) {
    out += "<nav>";
    for (size_t i = 0; i < sheet_->page_count(); ++i) {
      out += "<button type=\"submit\" name=\"tab\" value=\"" + std::to_string(i) + "\"" +
             Attr(i == sheet_->active(), "disabled") + ">" +
             HtmlEscape(sheet_->page(i).title()) + "</button>";
    }
    out += "</nav>\n";
    form = &sheet_->active_page();
    out += "<h2>" + HtmlEscape(form->title()) + "</h2>\n";
  }
  for (const auto& c : form->controls()) RenderControl(out, *c);
  // Ticks and selections take effect with the next button; this one sends
  // them alone.
  out += "<div class=\"update\"><button type=\"submit\" name=\"press\" value=\"form.update\">Update</button></div>\n";
  if (dialogs_.empty()) {
    out += "<div class=\"sheet-buttons\"><button type=\"submit\" name=\"press\" "
           "value=\"sheet.ok\">OK</button><button type=\"submit\" name=\"press\" "
           "value=\"sheet.cancel\">Cancel</button><button type=\"submit\" name=\"press\" "
           "value=\"sheet.apply\"" +
           Attr(!sheet_->apply_enabled(), "disabled") + ">Apply</button>";
    if (!help_link_.empty()) {
      out += "<a class=\"help\" href=\"" + HtmlEscape(help_link_) + "\" target=\"_blank\">Help</a>";
    }
    out += "</div>\n";
  }
  out += "</form>\n</body></html>\n";
  return out;
}

}  // namespace platform::ui
