#include "platform/ui/ui_model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/os/dir_list.h"
#include "platform/os/whole_number.h"

namespace platform::ui {

std::string Control::SelectedText() const {
  size_t i = Selection();
  return i < items.size() ? items[i] : std::string();
}

bool Control::IsBox() const {
  if (kind != ControlKind::kList) return false;
  if (style == ListStyle::kBox || multi_select || !columns.empty()) return true;
  return std::any_of(items.begin(), items.end(),
                     [](const std::string& item) { return item.find('\t') != std::string::npos; });
}

size_t Control::AddItem(std::string text) {
  size_t at = items.size();
  if (sorted) {
    auto it = std::upper_bound(items.begin(), items.end(), text, [](const std::string& a,
                                                                    const std::string& b) {
      return CompareNoCase(a, b) < 0;
    });
    at = static_cast<size_t>(it - items.begin());
  }
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), std::move(text));
  for (size_t& s : selected) {
    if (s >= at) ++s;
  }
  return at;
}

void Control::RemoveItem(size_t index) {
  if (index >= items.size()) return;
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
  std::vector<size_t> kept;
  for (size_t s : selected) {
    if (s == index) continue;
    kept.push_back(s > index ? s - 1 : s);
  }
  selected = std::move(kept);
}

size_t Control::FindItem(std::string_view text) const {
  for (size_t i = 0; i < items.size(); ++i) {
    if (EqualsNoCase(items[i], text)) return i;
  }
  return npos;
}

void Control::SelectOnly(size_t index) {
  selected.clear();
  if (index < items.size()) selected.push_back(index);
}

std::vector<Answer> AnswersOf(Buttons buttons) {
  switch (buttons) {
    case Buttons::kOk:
      return {Answer::kOk};
    case Buttons::kOkCancel:
      return {Answer::kOk, Answer::kCancel};
    case Buttons::kYesNo:
      return {Answer::kYes, Answer::kNo};
    case Buttons::kYesNoCancel:
      return {Answer::kYes, Answer::kNo, Answer::kCancel};
  }
  return {Answer::kOk};
}

const char* AnswerName(Answer answer) {
  switch (answer) {
    case Answer::kOk:
      return "OK";
    case Answer::kCancel:
      return "Cancel";
    case Answer::kYes:
      return "Yes";
    case Answer::kNo:
      return "No";
  }
  return "OK";
}

// ---- Form ----

Form::Form(Host& host, std::string title) : host_(host), title_(std::move(title)) {}
Form::~Form() = default;

Control& Form::Add(ControlKind kind, std::string id, std::string label) {
  auto c = std::make_unique<Control>();
  c->kind = kind;
  c->id = std::move(id);
  c->label = std::move(label);
  controls_.push_back(std::move(c));
  return *controls_.back();
}

Control* Form::Find(std::string_view id) {
  for (auto& c : controls_) {
    if (c->id == id) return c.get();
  }
  return nullptr;
}

Control& Form::operator[](std::string_view id) {
  Control* c = Find(id);
  if (!c) {
    std::fprintf(stderr, "form \"%s\" has no control \"%.*s\"\n", title_.c_str(),
                 static_cast<int>(id.size()), id.data());
    std::abort();
  }
  return *c;
}

const Control& Form::operator[](std::string_view id) const {
  return const_cast<Form&>(*this)[id];
}

void Form::Enable(std::initializer_list<std::string_view> ids, bool enabled) {
  for (auto id : ids) (*this)[id].enabled = enabled;
}

void Form::Show(std::initializer_list<std::string_view> ids, bool visible) {
  for (auto id : ids) (*this)[id].visible = visible;
}

void Form::Group(std::string_view heading, std::initializer_list<std::string_view> ids,
                 std::string_view caption) {
  if (!Find(heading)) Add(ControlKind::kLabel, std::string(heading), std::string(caption));
  for (auto id : ids) (*this)[id].group = std::string(heading);
}

bool Form::IsEnabled(const Control& c) const {
  if (!c.enabled) return false;
  if (c.acts_on.empty()) return true;
  for (const auto& l : controls_) {
    if (l->id != c.acts_on) continue;
    return l->visible && l->Selection() < l->items.size();
  }
  return false;
}

std::string Form::FieldName(std::string_view id) const {
  std::string label;
  for (const auto& c : controls_) {
    if (c->id == id) label = c->label;
  }
  if (label.empty()) {
    const std::string label_id = std::string(id) + ".label";
    for (const auto& c : controls_) {
      if (c->id == label_id) label = c->label;
    }
  }
  std::string name;
  for (size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '&' && i + 1 < label.size()) ++i;  // "&Add" is "Add", "&&" is "&"
    name += label[i];
  }
  // "Keep-alive: seconds (blank=disable)" names the field "Keep-alive".
  name = name.substr(0, name.find(':'));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name.empty() ? std::string(id) : name;
}

bool Form::Usable(const Control* c) const {
  return c && c->visible && IsEnabled(*c);
}

bool RefuseField(Form& form, std::string_view id, std::string_view problem, std::string caption) {
  form.Focus(id);
  MessageBoxSpec msg_box;
  msg_box.text = form.FieldName(id) + ": " + std::string(problem);
  msg_box.caption = std::move(caption);
  msg_box.icon = Icon::kError;
  form.host().MessageBox(msg_box);
  return false;
}

unsigned ParseNumberField(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
    if (v > 0xFFFFFFFFull) return 0;
  }
  return static_cast<unsigned>(v);
}

bool ReadNumberField(Form& form, std::string_view id, const NumberRule& rule,
                     const std::string& caption, std::optional<long>* value) {
  value->reset();
  const std::string& text = form[id].text;
  if (text.find_first_not_of(" \t") == std::string::npos) {
    if (rule.required) return RefuseField(form, id, "Field is required", caption);
    return true;
  }
  std::optional<long> n = ParseWholeNumber(text);
  if (!n || *n < rule.min || *n > rule.max) {
    const std::string problem =
        !rule.problem.empty()
            ? std::string(rule.problem)
            : "Enter a number from " + std::to_string(rule.min) + " to " + std::to_string(rule.max);
    return RefuseField(form, id, problem, caption);
  }
  *value = n;
  return true;
}

bool Form::Type(std::string_view id, std::string_view text) {
  Control* c = Find(id);
  if (!Usable(c)) return false;
  if (c->kind != ControlKind::kText && c->kind != ControlKind::kPassword &&
      c->kind != ControlKind::kMultiLineText) {
    return false;
  }
  std::string value(text);
  if (c->max_length && value.size() > c->max_length) value.resize(c->max_length);
  if (value == c->text) return true;
  c->text = std::move(value);
  OnEvent(c->id, Event::kChanged);
  return true;
}

bool Form::Click(std::string_view id) {
  Control* c = Find(id);
  if (!Usable(c)) return false;
  if (c->kind == ControlKind::kCheck) {
    c->checked = !c->checked;
  } else if (c->kind != ControlKind::kButton) {
    return false;
  }
  std::string name = c->id;  // the handler may rebuild controls
  OnEvent(name, Event::kClicked);
  return true;
}

bool Form::SetChecked(std::string_view id, bool checked) {
  Control* c = Find(id);
  if (!Usable(c) || c->kind != ControlKind::kCheck) return false;
  if (c->checked == checked) return true;
  return Click(id);
}

bool Form::Select(std::string_view id, std::vector<size_t> indices) {
  Control* c = Find(id);
  if (!Usable(c) || c->kind != ControlKind::kList) return false;
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  std::erase_if(indices, [&](size_t i) { return i >= c->items.size(); });
  if (!c->multi_select && indices.size() > 1) indices.resize(1);
  if (indices == c->selected) return true;
  c->selected = std::move(indices);
  OnEvent(c->id, Event::kSelected);
  return true;
}

bool Form::SelectText(std::string_view id, std::string_view text) {
  Control* c = Find(id);
  if (!c) return false;
  size_t i = c->FindItem(text);
  if (i == Control::npos) return false;
  return Select(id, {i});
}

bool Form::DoubleClick(std::string_view id) {
  Control* c = Find(id);
  if (!Usable(c) || c->kind != ControlKind::kList) return false;
  OnEvent(c->id, Event::kDoubleClicked);
  return true;
}

// ---- Dialog ----

void Dialog::OnEvent(const std::string& id, Event event) {
  if (event == Event::kClicked && id == "ok") {
    OnOk();
  } else if (event == Event::kClicked && id == "cancel") {
    OnCancel();
  } else {
    OnDialogEvent(id, event);
  }
}

// ---- Page ----

Page::Page(PropertySheet& sheet, std::string title)
    : Form(sheet.host(), std::move(title)), sheet_(sheet) {}

void Page::MarkChanged() { sheet_.PageChanged(); }

// ---- PropertySheet ----

PropertySheet::PropertySheet(Host& host, std::string title)
    : host_(host), title_(std::move(title)) {}

PropertySheet::~PropertySheet() = default;

Page& PropertySheet::AddPage(std::unique_ptr<Page> page) {
  pages_.push_back(std::move(page));
  return *pages_.back();
}

void PropertySheet::Open() {
  closed_ = false;
  opened_ = false;
  if (!pages_.empty()) Activate(std::min(start_, pages_.size() - 1));
}

bool PropertySheet::Activate(size_t index) {
  if (index >= pages_.size()) return false;
  if (opened_ && index != active_ && pages_[active_]->created_ &&
      !pages_[active_]->OnKillActive()) {
    return false;
  }
  opened_ = true;
  active_ = index;
  Page& p = *pages_[index];
  if (!p.created_) {
    p.created_ = true;
    p.OnCreate();
  }
  p.OnSetActive();
  return true;
}

int PropertySheet::QuerySiblings(int param) {
  for (auto& p : pages_) {
    if (!p->created_) continue;
    if (int r = p->OnQuerySiblings(param)) return r;
  }
  return 0;
}

bool PropertySheet::Apply() {
  auto refused = [&](size_t i) {
    opened_ = false;  // the refusing page is shown without asking the current one
    Activate(i);
    return false;
  };
  // Every page is checked before any is written: a refusal on a later page
  // must not leave the settings of the earlier ones half applied.
  for (size_t i = 0; i < pages_.size(); ++i) {
    if (pages_[i]->created_ && !pages_[i]->OnValidate()) return refused(i);
  }
  for (size_t i = 0; i < pages_.size(); ++i) {
    if (pages_[i]->created_ && !pages_[i]->OnApply()) return refused(i);
  }
  apply_enabled_ = false;
  ++applies_;
  if (after_apply_) after_apply_();
  return true;
}

bool PropertySheet::Ok() {
  if (!Apply()) return false;
  Close(true);
  return true;
}

bool PropertySheet::Cancel() {
  if (cancel_query_ && !cancel_query_()) return false;
  Close(false);
  return true;
}

void PropertySheet::Close(bool ok) {
  if (closed_) return;
  closed_ = true;
  closed_ok_ = ok;
  for (auto& p : pages_) {
    if (p->created_) p->OnDestroy();
  }
}

void ShowStatisticsDialog(Host& host, std::string title, std::vector<std::string> lines) {
  Dialog dialog(host, std::move(title));
  auto& list = dialog.Add(ControlKind::kList, "list");
  list.columns = {"Date", "Messages"};
  list.items = std::move(lines);
  if (!list.items.empty()) list.SelectOnly(list.items.size() - 1);
  dialog.Add(ControlKind::kButton, "ok", "OK").is_default = true;
  host.RunDialog(dialog);
}

}  // namespace platform::ui
