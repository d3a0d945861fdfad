// Pages and dialogs of an interactive program, as a model that a front end
// shows and drives: forms hold controls bound to values; the user's actions
// (typing, ticking, selecting, pressing) reach the form's handler as events;
// a property sheet holds pages with one shared changed flag and the
// Apply/OK/Cancel protocol; message boxes, modal dialogs and the busy state
// go through a Host that the front end (or a test) supplies.
//
// Everything runs on one thread: a front end posts the user's actions to the
// thread that owns the forms.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {

enum class ControlKind { kLabel, kText, kPassword, kMultiLineText, kCheck, kList, kButton };

// How a list offers its entries: a drop-down choice, a box of rows (a list
// box or list view, shown as a table) or a set of option buttons. A list
// that takes several entries, that has columns or whose entries have fields
// (TAB-separated) is always a box.
enum class ListStyle { kDropDown, kBox, kRadio };

struct Control {
  std::string id;     // stable name: front ends and tests address it by this
  ControlKind kind = ControlKind::kLabel;
  std::string label;  // the visible text (label, box or button caption)
  std::string text;   // a text field's value
  bool checked = false;
  std::vector<std::string> items;  // list entries
  std::vector<size_t> selected;    // selected entries, in ascending order
  bool multi_select = false;
  bool sorted = false;      // entries kept in case-insensitive order
  size_t max_length = 0;    // text fields: longest value the user can type; 0 = any
  bool enabled = true;
  bool visible = true;
  bool is_default = false;  // a dialog button pressed by Enter
  ListStyle style = ListStyle::kDropDown;
  // A box's columns, by their headings (all empty: no heading row). The TAB
  // separated fields of an entry fill them; fields past the last column are
  // never shown (a list's hidden part behind its last tab stop). Without
  // columns a box shows every field.
  std::vector<std::string> columns;
  // The group box the control sits in: the id of the group's heading, a
  // label control; empty: none.
  std::string group;
  // Whether the user's edit of the control is a change of its page, which
  // enables the sheet's Apply button at once; false for fields whose text
  // only counts once a button takes it (an entry waiting to be added).
  bool edit_is_change = true;
  // A button that acts on the selected entry of this list (its id): it is
  // usable only while that list shows and has an entry selected. Empty: none.
  std::string acts_on;

  // Whether a list shows its entries as the rows of a box.
  bool IsBox() const;
  // The first selected entry, or npos.
  size_t Selection() const { return selected.empty() ? npos : selected.front(); }
  std::string SelectedText() const;
  // Adds an entry (in its sorted place for a sorted list) and returns its index.
  size_t AddItem(std::string text);
  // Removes an entry; the selection drops it and moves up behind it.
  void RemoveItem(size_t index);
  // Index of the entry equal to text without regard to case, or npos.
  size_t FindItem(std::string_view text) const;
  void SelectOnly(size_t index);  // npos clears the selection
  static constexpr size_t npos = static_cast<size_t>(-1);
};

enum class Event { kChanged, kClicked, kSelected, kDoubleClicked };

enum class Icon { kNone, kInformation, kWarning, kError, kQuestion };
enum class Buttons { kOk, kOkCancel, kYesNo, kYesNoCancel };
enum class Answer { kOk, kCancel, kYes, kNo };

struct MessageBoxSpec {
  std::string text;
  std::string caption;
  Icon icon = Icon::kNone;
  Buttons buttons = Buttons::kOk;
  Answer default_answer = Answer::kOk;  // kOk: the first button
};

// The answers of a set of buttons, in their order.
std::vector<Answer> AnswersOf(Buttons buttons);
const char* AnswerName(Answer answer);

class Dialog;
class PropertySheet;

// What a front end offers the forms.
class Host {
 public:
  virtual ~Host() = default;
  // Shows a modal message box and returns the button pressed.
  virtual Answer MessageBox(const MessageBoxSpec& msg_box) = 0;
  // Runs the dialog modally (its OnInit first) until it ends; its result.
  virtual int RunDialog(Dialog& dialog) = 0;
  // Runs the sheet modally until it closes; true after OK, false after Cancel.
  virtual bool RunSheet(PropertySheet& sheet) = 0;
  // The busy state (the wait cursor): counted, shown while above zero.
  void BeginBusy() { ++busy_; }
  void EndBusy() {
    if (busy_ > 0) --busy_;
  }
  int busy() const { return busy_; }

 private:
  int busy_ = 0;
};

// Shows the busy state for its lifetime.
class BusyScope {
 public:
  explicit BusyScope(Host& host) : host_(host) { host_.BeginBusy(); }
  ~BusyScope() { host_.EndBusy(); }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  Host& host_;
};

// A set of controls with a handler for the user's actions.
class Form {
 public:
  Form(Host& host, std::string title);
  virtual ~Form();
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  const std::string& title() const { return title_; }
  void set_title(std::string title) { title_ = std::move(title); }
  Host& host() const { return host_; }

  // Builds the form: controls are added once, in the order shown.
  Control& Add(ControlKind kind, std::string id, std::string label = {});
  // The control of that id; a missing id is a programming error and aborts.
  Control& operator[](std::string_view id);
  const Control& operator[](std::string_view id) const;
  Control* Find(std::string_view id);
  const std::vector<std::unique_ptr<Control>>& controls() const { return controls_; }

  // Whether the control takes the user's actions now: enabled, and for a
  // button that acts on a list, while that list has an entry selected.
  bool IsEnabled(const Control& c) const;
  // The name by which a message speaks of a field: its label (or that of
  // the label control "<id>.label") up to its colon, without mnemonic marks.
  std::string FieldName(std::string_view id) const;
  // The control that takes the keyboard focus when the form is next shown
  // (a refused field); empty: none. A front end clears it once the user
  // acts on the form again.
  void Focus(std::string_view id) { focus_ = std::string(id); }
  void ClearFocus() { focus_.clear(); }
  const std::string& focus() const { return focus_; }

  // Shows or hides, enables or disables several controls at once.
  void Enable(std::initializer_list<std::string_view> ids, bool enabled);
  void Show(std::initializer_list<std::string_view> ids, bool visible);
  // Puts the controls into the group box headed by the label control
  // heading, which is added with the caption when the form has none.
  void Group(std::string_view heading, std::initializer_list<std::string_view> ids,
             std::string_view caption = {});

  // The user's actions. Each is refused (false, nothing happens) when the
  // control is missing, hidden or disabled, or does not take that action.
  // A text is cut to the control's max_length.
  bool Type(std::string_view id, std::string_view text);   // kChanged when it differs
  bool Click(std::string_view id);                          // toggles a box; kClicked
  bool SetChecked(std::string_view id, bool checked);       // Click when it differs
  bool Select(std::string_view id, std::vector<size_t> indices);  // kSelected
  bool SelectText(std::string_view id, std::string_view text);
  bool DoubleClick(std::string_view id);                    // kDoubleClicked
  bool Press(std::string_view id) { return Click(id); }

 protected:
  // The handler of the user's actions.
  virtual void OnEvent(const std::string& /*id*/, Event /*event*/) {}

 private:
  bool Usable(const Control* c) const;
  Host& host_;
  std::string title_;
  std::string focus_;
  std::vector<std::unique_ptr<Control>> controls_;
};

// Refusing what a field holds: the focus goes to the field and an error box
// captioned caption says "<field name>: <problem>". Always false, so that a
// check reads "if (...) return RefuseField(...);".
bool RefuseField(Form& form, std::string_view id, std::string_view problem, std::string caption);

// What a field of whole numbers takes.
struct NumberRule {
  constexpr NumberRule(long min_value = 0, long max_value = 2147483647, bool is_required = false,
                       std::string_view problem_text = {})
      : min(min_value), max(max_value), required(is_required), problem(problem_text) {}
  long min;
  long max;
  // An empty field is refused ("Field is required"); else it reads as none.
  bool required;
  // What a refusal says of a text that is no number of the range; empty:
  // "Enter a number from <min> to <max>".
  std::string_view problem;
};
// A port: 1 to 65535.
inline constexpr NumberRule kPortRule{1, 65535, false, "Invalid Port Number (1 to 65535)"};
// A port, or 0 for none (or the default), as an empty field.
inline constexpr NumberRule kPortOrZeroRule{0, 65535, false, "Invalid Port Number (0 to 65535)"};

// The decimal number a field's text begins with (after blanks), as a
// dialog reads a numeric field: 0 when there is none or it passes 32 bits.
unsigned ParseNumberField(std::string_view text);
// Reads the number typed into the text field id: an empty field gives
// nullopt in *value; anything that is not a whole number of the rule's range
// is refused (RefuseField) and the result is false.
bool ReadNumberField(Form& form, std::string_view id, const NumberRule& rule,
                     const std::string& caption, std::optional<long>* value);

// A modal dialog: pressing its "ok" and "cancel" buttons calls OnOk and
// OnCancel (by default End(1) and End(0)); End finishes the modal run.
class Dialog : public Form {
 public:
  using Form::Form;
  virtual void OnInit() {}
  virtual void OnOk() { End(1); }
  virtual void OnCancel() { End(0); }
  // A timer the front end runs while the dialog is open; 0 = none.
  virtual int timer_ms() const { return 0; }
  virtual void OnTimer() {}
  virtual void OnDestroy() {}
  void End(int result) {
    result_ = result;
    ended_ = true;
  }
  bool ended() const { return ended_; }
  int result() const { return result_; }
  // Prepares a new modal run (front ends call this before OnInit).
  void Restart() { ended_ = false, result_ = 0; }

 protected:
  void OnEvent(const std::string& id, Event event) override;
  virtual void OnDialogEvent(const std::string& /*id*/, Event /*event*/) {}

 private:
  bool ended_ = false;
  int result_ = 0;
};

// One page of a property sheet. Pages are created (OnCreate) the first time
// they are shown.
class Page : public Form {
 public:
  Page(PropertySheet& sheet, std::string title);
  PropertySheet& sheet() const { return sheet_; }
  bool created() const { return created_; }

  virtual void OnCreate() {}
  virtual void OnSetActive() {}
  // The page is about to be left for another; false keeps it shown.
  virtual bool OnKillActive() { return true; }
  // Checks what the page would write, writing nothing; false (after telling
  // the user why) keeps the sheet on this page and stops the apply before
  // any page has written anything.
  virtual bool OnValidate() { return true; }
  // Writes the page's settings; false keeps the sheet on this page and stops
  // the apply.
  virtual bool OnApply() { return true; }
  // The sibling query: non-zero answers stop it.
  virtual int OnQuerySiblings(int /*param*/) { return 0; }
  virtual int timer_ms() const { return 0; }
  virtual void OnTimer() {}
  virtual void OnDestroy() {}

  // Tells the sheet that the page changed (enables Apply).
  void MarkChanged();

 private:
  friend class PropertySheet;
  PropertySheet& sheet_;
  bool created_ = false;
};

// Pages shown as tabs with Apply, OK and Cancel.
class PropertySheet {
 public:
  PropertySheet(Host& host, std::string title);
  ~PropertySheet();
  PropertySheet(const PropertySheet&) = delete;
  PropertySheet& operator=(const PropertySheet&) = delete;

  Host& host() const { return host_; }
  const std::string& title() const { return title_; }

  // The sheet takes the page; pages keep their order.
  Page& AddPage(std::unique_ptr<Page> page);
  size_t page_count() const { return pages_.size(); }
  Page& page(size_t index) const { return *pages_.at(index); }
  size_t active() const { return active_; }
  Page& active_page() const { return *pages_.at(active_); }
  void set_start_page(size_t index) { start_ = index; }

  // Opens the sheet on its start page.
  void Open();
  // Shows a page, creating it first when needed. Leaving the shown page
  // needs its consent (OnKillActive); false when it refused.
  bool Activate(size_t index);

  bool apply_enabled() const { return apply_enabled_; }
  void PageChanged() { apply_enabled_ = true; }

  // Asks every created page in turn; the first non-zero answer.
  int QuerySiblings(int param);

  // Apply: every created page's OnValidate, then every created page's
  // OnApply, each in page order; a refusal activates that page and ends the
  // apply with false. A page refused by its check leaves every page's
  // settings as they were.
  bool Apply();
  // OK: Apply, then close when it succeeded.
  bool Ok();
  // Cancel: close when the cancel query lets it. The query is asked by
  // cancel_query (true: may close); without one the sheet closes.
  bool Cancel();
  void set_cancel_query(std::function<bool()> query) { cancel_query_ = std::move(query); }
  // Called after each successful apply.
  void set_after_apply(std::function<void()> hook) { after_apply_ = std::move(hook); }
  // How many applies every page accepted so far.
  size_t applies() const { return applies_; }
  // A timer of the sheet's own, which the front end runs while the sheet is
  // open, whichever page shows (as it runs the pages' timers); 0 = none.
  void set_timer(int interval_ms, std::function<void()> tick) {
    timer_ms_ = interval_ms;
    timer_ = std::move(tick);
  }
  int timer_ms() const { return timer_ ? timer_ms_ : 0; }
  void OnTimer() {
    if (timer_) timer_();
  }

  bool closed() const { return closed_; }
  bool closed_with_ok() const { return closed_ok_; }
  // Closes without the questions (the program ends).
  void Close(bool ok);

 private:
  Host& host_;
  std::string title_;
  std::vector<std::unique_ptr<Page>> pages_;
  size_t active_ = 0;
  size_t start_ = 0;
  bool apply_enabled_ = false;
  bool opened_ = false;
  bool closed_ = false;
  bool closed_ok_ = false;
  size_t applies_ = 0;
  std::function<bool()> cancel_query_;
  std::function<void()> after_apply_;
  int timer_ms_ = 0;
  std::function<void()> timer_;
};

// The statistics dialog: a list headed "Date" and "Messages" of lines with a
// TAB between the two (gw::DayCounterStatistics), the last one selected, and OK.
void ShowStatisticsDialog(Host& host, std::string title, std::vector<std::string> lines);

}  // namespace platform::ui
