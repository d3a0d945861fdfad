#include "platform/ui/web_ui.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <set>

#include "platform/os/clock.h"

namespace platform::ui {

// The stylesheet and script, compiled in from web_ui.css and web_ui.js.
extern const char kWebUiCss[];
extern const char kWebUiJs[];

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

// The TAB-separated fields of a list entry.
std::vector<std::string_view> Cells(std::string_view entry) {
  std::vector<std::string_view> cells;
  for (;;) {
    size_t tab = entry.find('\t');
    cells.push_back(entry.substr(0, tab));
    if (tab == std::string_view::npos) return cells;
    entry.remove_prefix(tab + 1);
  }
}

// A dialog's closing buttons sit at its foot.
bool IsFooterButton(const Control& c) {
  return c.kind == ControlKind::kButton && (c.id == "ok" || c.id == "cancel" || c.is_default);
}

bool IsSelected(const Control& c, size_t i) {
  return std::find(c.selected.begin(), c.selected.end(), i) != c.selected.end();
}

// Lays out the controls of a form: labelled fields in a grid, group boxes
// as fieldsets, list boxes as tables, runs of buttons in a row.
class FormWriter {
 public:
  FormWriter(const Form& form, bool sheet_page) : form_(form), sheet_page_(sheet_page) {}

  // Group boxes and runs of loose controls, in the order of their first
  // control; two or more group boxes without a wide table flow in columns.
  std::string Body() {
    std::string blocks;
    std::vector<const Control*> loose;
    auto flush = [&] {
      if (!loose.empty()) blocks += "<div class=\"fields\">\n" + Controls(loose) + "</div>\n";
      loose.clear();
    };
    size_t groups = 0;
    bool wide_table = false;
    for (const auto& control : form_.controls()) {
      const Control& c = *control;
      if (c.IsBox() && c.visible && (c.columns.size() > 1 || Columns(c) > 1)) wide_table = true;
      if (done_.count(c.id)) continue;
      const std::string group = !c.group.empty() ? c.group : (IsHeading(c.id) ? c.id : "");
      if (group.empty()) {
        if (!IsFooterButton(c)) loose.push_back(&c);
        continue;
      }
      flush();
      std::string box = GroupBox(group);
      if (!box.empty()) ++groups;
      blocks += box;
    }
    flush();
    in_columns_ = groups >= 2 && !wide_table;
    return "<div class=\"layout" + std::string(in_columns_ ? " cols" : "") + "\">\n" + blocks +
           "</div>\n";
  }
  // Whether the last Body() flows in columns.
  bool in_columns() const { return in_columns_; }

  // The dialog's OK and Cancel buttons.
  std::string Footer() const {
    std::string out;
    for (const auto& c : form_.controls()) {
      if (IsFooterButton(*c) && c->visible) out += Button(*c);
    }
    return out;
  }

 private:
  bool IsHeading(const std::string& id) const {
    for (const auto& c : form_.controls()) {
      if (c->group == id) return true;
    }
    return false;
  }

  std::string GroupBox(const std::string& heading) {
    done_.insert(heading);
    std::vector<const Control*> members;
    for (const auto& c : form_.controls()) {
      if (c->group == heading) members.push_back(c.get());
    }
    const Control* head = nullptr;
    for (const auto& c : form_.controls()) {
      if (c->id == heading) head = c.get();
    }
    bool any_visible = false;
    for (const Control* m : members) any_visible |= m->visible;
    if ((head && !head->visible) || !any_visible) {
      for (const Control* m : members) done_.insert(m->id);
      return {};
    }
    std::string out = "<fieldset class=\"group\" id=\"g-" + HtmlEscape(heading) + "\">";
    if (head && !head->label.empty()) {
      out += "<legend" + std::string(head->enabled ? "" : " class=\"off\"") + ">" +
             HtmlEscape(head->label) + "</legend>";
    }
    out += "\n<div class=\"fields\">\n";
    out += Controls(members);
    out += "</div></fieldset>\n";
    return out;
  }

  // Writes the controls in order; consecutive buttons share one row.
  std::string Controls(const std::vector<const Control*>& list) {
    std::string out;
    std::string buttons;
    auto flush = [&] {
      if (!buttons.empty()) out += "<div class=\"wide buttonrow\">" + buttons + "</div>\n";
      buttons.clear();
    };
    for (const Control* c : list) {
      if (done_.count(c->id)) continue;
      done_.insert(c->id);
      if (!c->visible || IsFooterButton(*c)) continue;
      if (c->kind == ControlKind::kButton) {
        buttons += Button(*c);
        continue;
      }
      flush();
      out += One(*c);
    }
    flush();
    return out;
  }

  std::string Button(const Control& c) const {
    std::string id = HtmlEscape(c.id);
    return "<button type=\"submit\" name=\"press\" value=\"" + id + "\" id=\"f-" + id + "\"" +
           (c.is_default ? " class=\"default\" data-default" : "") +
           Attr(!form_.IsEnabled(c), "disabled") + Focus(c) + ">" + Caption(c.label) + "</button>";
  }

  // The field the form wants the keyboard focus in (a refused one).
  std::string Focus(const Control& c) const {
    return !form_.focus().empty() && c.id == form_.focus() ? " autofocus" : "";
  }

  // The field's label: its own, else the text of the label control
  // "<id>.label", which is then not shown by itself.
  std::pair<std::string, bool> LabelOf(const Control& c) {
    if (!c.label.empty()) return {c.label, c.enabled};
    for (const auto& l : form_.controls()) {
      if (l->kind == ControlKind::kLabel && l->id == c.id + ".label") {
        done_.insert(l->id);
        return {l->visible ? l->label : std::string(), l->enabled && c.enabled};
      }
    }
    return {{}, c.enabled};
  }

  // "<id>.label" beside the control <id>: shown as that control's label.
  bool LabelsAControl(const Control& label) const {
    const std::string_view id = label.id;
    if (id.size() <= 6 || id.substr(id.size() - 6) != ".label") return false;
    for (const auto& c : form_.controls()) {
      if (c->id == id.substr(0, id.size() - 6)) return true;
    }
    return false;
  }

  std::string Data(const Control& c) const {
    return sheet_page_ && !c.edit_is_change ? " data-nochange" : "";
  }

  std::string One(const Control& c) {
    const std::string id = HtmlEscape(c.id);
    const std::string fid = "f-" + id;
    const bool usable = form_.IsEnabled(c);
    std::string out;
    auto label_cell = [&](bool top = false) {
      auto [text, on] = LabelOf(c);
      if (text.empty()) return std::string();  // the field takes the whole row
      std::string cls = "lbl";
      if (!on) cls += " off";
      if (top) cls += " top";
      return "<label for=\"" + fid + "\" class=\"" + cls + "\">" + Caption(text) + "</label>";
    };
    switch (c.kind) {
      case ControlKind::kLabel:
        if (c.label.empty() || LabelsAControl(c)) return {};
        return "<p class=\"wide note" + std::string(usable ? "" : " off") + "\" id=\"" + fid +
               "\">" + HtmlText(c.label) + "</p>\n";
      case ControlKind::kText:
      case ControlKind::kPassword:
        out += label_cell();
        out += "<input type=\"" +
               std::string(c.kind == ControlKind::kPassword ? "password" : "text") + "\"" +
               (LabelOf(c).first.empty() ? " class=\"wide\"" : "") + " id=\"" + fid +
               "\" name=\"v." + id + "\" value=\"" + HtmlEscape(c.text) + "\"";
        if (c.max_length) out += " maxlength=\"" + std::to_string(c.max_length) + "\"";
        if (c.kind == ControlKind::kPassword) out += " autocomplete=\"off\"";
        out += Data(c) + Attr(!usable, "disabled") + Focus(c) + ">\n";
        return out;
      case ControlKind::kMultiLineText:
        out += label_cell(true);
        out += "<textarea id=\"" + fid + "\" name=\"v." + id + "\" rows=\"4\"" + Data(c) +
               Attr(!usable, "disabled") + Focus(c) + ">" + HtmlEscape(c.text) + "</textarea>\n";
        return out;
      case ControlKind::kCheck:
        out += "<div class=\"wide check\">";
        if (usable) out += "<input type=\"hidden\" name=\"has." + id + "\" value=\"1\">";
        out += "<label" + std::string(usable ? "" : " class=\"off\"") +
               "><input type=\"checkbox\" id=\"" + fid + "\" name=\"v." + id + "\" value=\"1\"" +
               Data(c) + Attr(c.checked, "checked") + Attr(!usable, "disabled") + Focus(c) + "> " +
               Caption(c.label) + "</label></div>\n";
        return out;
      case ControlKind::kList:
        if (c.IsBox()) return Box(c);
        if (c.style == ListStyle::kRadio) return Radios(c);
        out += label_cell();
        if (usable) out += "<input type=\"hidden\" name=\"has." + id + "\" value=\"1\">";
        out += "<select id=\"" + fid + "\" name=\"v." + id + "\"" + Data(c) +
               Attr(!usable, "disabled") + Focus(c) + ">";
        // Nothing chosen yet: an empty choice, so that a post keeps it so.
        if (c.Selection() >= c.items.size()) out += "<option value=\"\" selected></option>";
        for (size_t i = 0; i < c.items.size(); ++i) {
          std::string shown = c.items[i];
          std::replace(shown.begin(), shown.end(), '\t', ' ');
          out += "<option value=\"" + std::to_string(i) + "\"" +
                 Attr(IsSelected(c, i), "selected") + ">" + HtmlEscape(shown) + "</option>";
        }
        out += "</select>\n";
        return out;
      case ControlKind::kButton:
        return Button(c);
    }
    return out;
  }

  std::string Radios(const Control& c) {
    const std::string id = HtmlEscape(c.id);
    auto [text, on] = LabelOf(c);
    bool stack = c.items.size() > 3;
    for (const auto& item : c.items) stack |= item.size() > 24;
    std::string out = "<fieldset class=\"wide radios" + std::string(stack ? " stack" : "") +
                      "\" id=\"f-" + id + "\">";
    if (!text.empty())
      out +=
          "<legend" + std::string(on ? "" : " class=\"off\"") + ">" + Caption(text) + "</legend>";
    if (c.enabled) out += "<input type=\"hidden\" name=\"has." + id + "\" value=\"1\">";
    for (size_t i = 0; i < c.items.size(); ++i) {
      out += "<label" + std::string(c.enabled ? "" : " class=\"off\"") +
             "><input type=\"radio\" name=\"v." + id + "\" value=\"" + std::to_string(i) + "\"" +
             Data(c) + Attr(IsSelected(c, i), "checked") + Attr(!c.enabled, "disabled") +
             (i == 0 ? Focus(c) : std::string()) + "> " + HtmlEscape(c.items[i]) + "</label>";
    }
    out += "</fieldset>\n";
    return out;
  }

  // The columns a box shows: its own, else as many as its entries have.
  static size_t Columns(const Control& c) {
    if (!c.columns.empty()) return c.columns.size();
    size_t columns = 1;
    for (const auto& item : c.items) columns = std::max(columns, Cells(item).size());
    return columns;
  }

  // A list box: a table of rows whose cells are the entry's fields; the
  // selection is kept in one hidden box per row.
  std::string Box(const Control& c) {
    const std::string id = HtmlEscape(c.id);
    const size_t columns = Columns(c);
    bool headings = false;
    for (const auto& h : c.columns) headings |= !h.empty();
    std::string out = "<div class=\"wide boxfield\">";
    auto [text, on] = LabelOf(c);
    if (!text.empty()) {
      out += "<span class=\"lbl" + std::string(on ? "" : " off") + "\" id=\"l-" + id + "\">" +
             Caption(text) + "</span>";
    }
    if (c.enabled) out += "<input type=\"hidden\" name=\"has." + id + "\" value=\"1\">";
    out += "<div class=\"listbox" + std::string(c.enabled ? "" : " off") + "\" id=\"f-" + id +
           "\" data-list=\"" + id + "\"" + Attr(c.multi_select, "data-multi") + " tabindex=\"" +
           (c.enabled ? "0" : "-1") + "\" role=\"listbox\"" +
           Attr(c.multi_select, "aria-multiselectable=\"true\"") +
           (text.empty() ? "" : " aria-labelledby=\"l-" + id + "\"") + Focus(c) + "><table>";
    if (headings) {
      out += "<thead><tr>";
      for (size_t k = 0; k < columns; ++k) {
        out += "<th>" + HtmlEscape(k < c.columns.size() ? c.columns[k] : std::string()) + "</th>";
      }
      out += "</tr></thead>";
    }
    out += "<tbody>";
    for (size_t i = 0; i < c.items.size(); ++i) {
      const bool sel = IsSelected(c, i);
      const std::string index = std::to_string(i);
      out += "<tr data-row=\"" + index + "\" role=\"option\" aria-selected=\"" +
             (sel ? "true" : "false") + "\"" + (sel ? " class=\"sel\"" : "") + ">";
      auto cells = Cells(c.items[i]);
      for (size_t k = 0; k < columns; ++k) {
        out += "<td>";
        if (k == 0) {
          out += "<input type=\"checkbox\" class=\"pick\" tabindex=\"-1\" name=\"v." + id +
                 "\" value=\"" + index + "\"" + Attr(sel, "checked") +
                 Attr(!c.enabled, "disabled") + ">";
        }
        out += k < cells.size() ? HtmlEscape(cells[k]) : std::string();
        out += "</td>";
      }
      out += "</tr>";
    }
    out += "</tbody></table></div></div>\n";
    return out;
  }

  const Form& form_;
  bool sheet_page_;
  bool in_columns_ = false;
  std::set<std::string> done_;
};

// A window shown below the one on top: without the ids, names and label
// references that belong to the live form. Attribute values and texts are
// escaped, so these patterns only ever match attributes.
std::string Inert(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  static constexpr std::string_view kValued[] = {" id=\"", " name=\"", " for=\"",
                                                 " aria-labelledby=\""};
  while (!html.empty()) {
    bool cut = false;
    for (std::string_view a : kValued) {
      if (html.substr(0, a.size()) == a) {
        size_t close = html.find('"', a.size());
        if (close == std::string_view::npos) break;
        html.remove_prefix(close + 1);
        cut = true;
        break;
      }
    }
    if (cut) continue;
    if (html.substr(0, 10) == " autofocus") {
      html.remove_prefix(10);
      continue;
    }
    out += html.front();
    html.remove_prefix(1);
  }
  return out;
}

std::string Head(const std::string& title, const std::string& body_class) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width\"><title>" +
         HtmlEscape(title) +
         "</title><link rel=\"stylesheet\" href=\"/ui.css\"><script src=\"/ui.js\" defer></script>"
         "</head>\n<body class=\"" +
         body_class + "\">\n";
}

WebResponse Plain(int status, const char* text) {
  WebResponse r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = text;
  return r;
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

bool WebHost::Post(std::vector<std::function<void()>> tasks) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_.load()) return false;
  for (auto& task : tasks) tasks_.push_back(std::move(task));
  cv_.notify_all();
  return true;
}

void WebHost::BumpView() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++view_;
  }
  cv_.notify_all();
}

std::string WebHost::WaitForChange(uint64_t seen) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, std::chrono::milliseconds(kWaitLimitMs),
               [&] { return finished_.load() || view_.load() != seen; });
  return finished_.load() ? "ended" : std::to_string(view_.load());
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
  cv_.notify_all();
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
    PropertySheet* s = sheet_;
    add(s, s->timer_ms(), [s] { s->OnTimer(); });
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
      // What the timer changes on the form on top reaches the browser
      // through the waiting requests.
      const std::string before = Render();
      fire();
      if (Render() != before) BumpView();
      break;
    }
  }
}

Answer WebHost::MessageBox(const MessageBoxSpec& msg_box) {
  PendingBox box{msg_box, std::nullopt};
  boxes_.push_back(&box);
  BumpView();
  Loop([&] { return box.answer.has_value(); });
  boxes_.erase(std::find(boxes_.begin(), boxes_.end(), &box));
  BumpView();
  return *box.answer;
}

int WebHost::RunDialog(Dialog& dialog) {
  dialog.Restart();
  dialogs_.push_back(&dialog);
  BumpView();
  dialog.OnInit();
  Loop([&] { return dialog.ended(); });
  dialog.OnDestroy();
  dialogs_.erase(std::find(dialogs_.begin(), dialogs_.end(), &dialog));
  BumpView();
  return dialog.result();
}

bool WebHost::RunSheet(PropertySheet& sheet) {
  PropertySheet* outer = sheet_;
  sheet_ = &sheet;
  BumpView();
  sheet.Open();
  Loop([&] { return sheet.closed(); });
  sheet_ = outer;
  BumpView();
  return sheet.closed_with_ok();
}

WebResponse WebHost::Handle(const WebRequest& request) {
  if (request.method != "GET" && request.method != "POST")
    return Plain(405, "Method not allowed\n");
  if (request.method == "GET" && (request.path == "/ui.css" || request.path == "/ui.js")) {
    WebResponse r;
    const bool css = request.path == "/ui.css";
    r.content_type = css ? "text/css; charset=utf-8" : "text/javascript; charset=utf-8";
    r.body = css ? kWebUiCss : kWebUiJs;
    return r;
  }
  if (request.method == "GET" && request.path == "/wait") {
    const std::string* seen = Field(request, "view");
    auto v = seen ? ParseIndex(*seen) : std::nullopt;
    if (!v) return Plain(400, "Bad request\n");
    return Plain(200, WaitForChange(*v).c_str());
  }
  if (request.path != "/") return Plain(404, "Not found\n");
  if (request.method == "POST") {
    const std::string* token = Field(request, "token");
    if (!token || *token != token_) return Plain(403, "Forbidden\n");
  }
  auto page = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = page->get_future();
  auto ignored = std::make_shared<bool>(false);
  // One task takes the actions, the next renders: a message box that the
  // actions raise runs the render task inside its own wait. Both are queued
  // at once, so that the answer shows what the actions did before a timer
  // (the question after Apply) puts anything on top.
  std::vector<std::function<void()>> tasks;
  if (request.method == "POST") {
    tasks.emplace_back([this, request, ignored] { *ignored = !Act(request); });
  }
  tasks.emplace_back(
      [this, page, ignored] { page->set_value(finished_ ? RenderClosed() : Render(*ignored)); });
  const bool posted = Post(std::move(tasks));
  WebResponse response;
  response.body = posted ? result.get() : RenderClosed();
  return response;
}

bool WebHost::Act(const WebRequest& request) {
  const std::string* view = Field(request, "view");
  if (!view || *view != std::to_string(view_.load())) return false;  // made for another view
  if (!boxes_.empty()) {
    const std::string* answer = Field(request, "answer");
    if (!answer) return false;
    PendingBox* box = boxes_.back();
    for (Answer a : AnswersOf(box->msg_box.buttons)) {
      if (*answer == AnswerName(a)) box->answer = a;
    }
    return box->answer.has_value();
  }
  if (!dialogs_.empty()) {
    ActOnForm(*dialogs_.back(), request);
    return true;
  }
  if (!sheet_ || sheet_->closed()) return false;
  Page& page = sheet_->active_page();
  if (const std::string* tab = Field(request, "tab")) {
    // The page keeps what was typed on it before another is shown.
    WebRequest values = request;
    std::erase_if(values.fields, [](const auto& f) { return f.first == "press" || f.first == "dbl"; });
    if (!ActOnForm(page, values) || !sheet_ || sheet_->closed()) return true;
    if (auto i = ParseIndex(*tab); i && *i < sheet_->page_count()) {
      sheet_->Activate(*i);
      BumpView();
    }
    return true;
  }
  const std::string* press = Field(request, "press");
  if (!press || press->rfind("sheet.", 0) != 0) {
    ActOnForm(page, request);
    return true;
  }
  // The sheet's buttons take the page's values first.
  WebRequest values = request;
  std::erase_if(values.fields, [](const auto& f) { return f.first == "press"; });
  if (!ActOnForm(page, values) || !sheet_ || sheet_->closed()) return true;
  if (*press == "sheet.apply") {
    if (sheet_->apply_enabled()) sheet_->Apply();
  } else if (*press == "sheet.ok") {
    sheet_->Ok();
  } else if (*press == "sheet.cancel") {
    sheet_->Cancel();
  }
  BumpView();
  return true;
}

const Form* WebHost::TopForm() const {
  if (!boxes_.empty()) return nullptr;
  if (!dialogs_.empty()) return dialogs_.back();
  if (sheet_ && !sheet_->closed() && sheet_->page_count() > 0) return &sheet_->active_page();
  return nullptr;
}

bool WebHost::ActOnForm(Form& form, const WebRequest& request) {
  // The form may go away (a dialog ends, another page is shown): stop as soon
  // as it is no longer on top. A post repeated with the view it was made for
  // is ignored: the view moves on with every action.
  BumpView();
  form.ClearFocus();  // a refusal of this action asks for the focus anew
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
  return Head(title_, "closed") + "<div class=\"window\"><div class=\"titlebar\">" +
         HtmlEscape(title_) +
         "</div>\n<p class=\"ended\">The configuration program has "
         "ended.</p></div>\n</body></html>\n";
}

std::string WebHost::Render(bool ignored) const {
  const bool sheet_open = sheet_ && !sheet_->closed() && sheet_->page_count() > 0;
  if (boxes_.empty() && dialogs_.empty() && !sheet_open) return RenderClosed();
  const std::string view = std::to_string(view_.load());
  // The window on top holds the form; the ones below it are shown inert.
  auto form_open = [&](const std::string& key) {
    return "<form method=\"post\" action=\"/\" id=\"form\" data-form=\"" + HtmlEscape(key) + "\"" +
           Attr(ignored, "data-ignored") + ">\n<input type=\"hidden\" name=\"view\" value=\"" +
           view + "\">\n<input type=\"hidden\" name=\"token\" value=\"" + token_ + "\">\n";
  };
  auto layer = [](std::string html, bool live) {
    return live ? html
                : "<div class=\"behind\" inert aria-hidden=\"true\">" + Inert(html) + "</div>\n";
  };
  std::string title;
  std::string body;
  if (sheet_open) {
    const bool live = boxes_.empty() && dialogs_.empty();
    const Page& page = sheet_->active_page();
    FormWriter writer(page, true);
    std::string w = "<div class=\"window sheet-window\" role=\"main\"><div class=\"titlebar\">" +
                    HtmlEscape(sheet_->title()) + "</div>\n";
    w += live ? form_open("sheet:" + std::to_string(sheet_->active())) : "<div class=\"form\">";
    w += "<div class=\"tabs\" role=\"tablist\">";
    for (size_t i = 0; i < sheet_->page_count(); ++i) {
      const bool active = i == sheet_->active();
      w += "<button type=\"submit\" name=\"tab\" value=\"" + std::to_string(i) +
           "\" role=\"tab\" aria-selected=\"" + (active ? "true\" class=\"active\"" : "false\"") +
           ">" + HtmlEscape(sheet_->page(i).title()) + "</button>";
    }
    w += "</div>\n<div class=\"panel\" role=\"tabpanel\">\n" + writer.Body() + "</div>\n";
    w += "<div class=\"buttons\"><button type=\"submit\" name=\"press\" "
         "value=\"sheet.ok\">OK</button>"
         "<button type=\"submit\" name=\"press\" value=\"sheet.cancel\">Cancel</button>"
         "<button type=\"submit\" name=\"press\" value=\"sheet.apply\" id=\"apply\"" +
         Attr(!sheet_->apply_enabled(), "disabled") + ">Apply</button>";
    if (!help_link_.empty()) {
      w += "<a class=\"help\" href=\"" + HtmlEscape(help_link_) +
           "\" target=\"_blank\" rel=\"noopener\">Help</a>";
    }
    w += "</div>\n" + std::string(live ? "</form>" : "</div>") + "</div>\n";
    body += layer(std::move(w), live);
    title = sheet_->title();
  }
  for (size_t i = 0; i < dialogs_.size(); ++i) {
    const Dialog& d = *dialogs_[i];
    const bool live = boxes_.empty() && i + 1 == dialogs_.size();
    FormWriter writer(d, false);
    const std::string fields = writer.Body();
    std::string w =
        "<div class=\"overlay\"><div class=\"window dialog" +
        std::string(writer.in_columns() ? " wide" : "") +
        "\" role=\"dialog\" aria-modal=\"true\" aria-labelledby=\"title\"><div class=\"titlebar\" "
        "id=\"title\">" +
        HtmlEscape(d.title()) + "</div>\n";
    w += live ? form_open("dialog:" + std::to_string(i + 1) + ":" + d.title())
              : "<div class=\"form\">";
    w += "<div class=\"panel\">\n" + fields + "</div>\n";
    w += "<div class=\"buttons\">" + writer.Footer() + "</div>\n" +
         std::string(live ? "</form>" : "</div>") + "</div></div>\n";
    body += layer(std::move(w), live);
    title = d.title();
  }
  if (!boxes_.empty()) {
    const MessageBoxSpec& s = boxes_.back()->msg_box;
    std::string w =
        "<div class=\"overlay\"><div class=\"window msgbox\" role=\"alertdialog\" "
        "aria-modal=\"true\" "
        "aria-labelledby=\"title\" aria-describedby=\"text\"><div class=\"titlebar\" "
        "id=\"title\">" +
        HtmlEscape(s.caption) + "</div>\n";
    w += form_open("box:" + std::to_string(boxes_.size()));
    w += "<div class=\"message\"><span class=\"icon " + std::string(IconName(s.icon)) +
         "\" aria-hidden=\"true\"></span><p id=\"text\" class=\"" + IconName(s.icon) + "\">" +
         HtmlText(s.text) + "</p></div>\n<div class=\"buttons\">";
    Answer def = s.default_answer == Answer::kOk ? AnswersOf(s.buttons).front() : s.default_answer;
    for (Answer a : AnswersOf(s.buttons)) {
      w += "<button type=\"submit\" name=\"answer\" value=\"" + std::string(AnswerName(a)) + "\"" +
           (a == def ? " class=\"default\" data-default autofocus" : "") + ">" + AnswerName(a) +
           "</button>";
    }
    w += "</div>\n</form></div></div>\n";
    body += w;
    title = s.caption;
  }
  std::string body_class = boxes_.empty() && dialogs_.empty() ? "sheet" : "modal";
  if (busy() > 0) body_class += " busy";
  return Head(title, body_class) + body + "</body></html>\n";
}

}  // namespace platform::ui
