// The SMSC page: the list of configured SMSC links ([GORVAN] Modem1, Modem2,
// ...), their dialogs, tests and statistics, and the apply step that writes
// the list, the links' pending changes and removes orphaned link sections.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "config/config_shared.h"

namespace gorvan {

enum class LinkType { kModem = 0, kSmpp = 1, kHttp = 2, kUcp = 3, kCimd = 4 };

// The link type of a list entry, by its prefix (any case).
LinkType LinkTypeOf(std::string_view entry);

// What the page needs of the link dialogs and the modem test.
struct LinkDialogs {
  // Runs the dialog of the type with the buffer text (empty: a new link;
  // "TEST:" and the entry: a test); entries are the page's list. The
  // accepted text (the link name and its pending changes), or nullopt when
  // cancelled or empty.
  std::function<std::optional<std::string>(LinkType, const std::string&,
                                           const std::vector<std::string>& entries)>
      run;
  // Tests a modem by name with its PIN; 0 when it does not work.
  std::function<int(const std::string& name, const std::string& pin)> test_modem;
  // Takes and gives back a modem shared with the gateway; empty when the
  // modem-sharing library is not there.
  std::function<bool(const std::string& name)> allocate_modem;
  std::function<void(const std::string& name)> release_modem;
};

class SmscPage : public ConfigPage {
 public:
  SmscPage(platform::ui::PropertySheet& sheet, ConfigProgram& program, LinkDialogs dialogs);

  void OnCreate() override;
  bool OnKillActive() override;
  const platform::ui::Control& list() const { return (*this)["list"]; }

 protected:
  bool Save() override;
  void OnEvent(const std::string& id, platform::ui::Event event) override;

 private:
  void UpdateVisibility();
  bool RequireSelection();
  void AddLink();
  void Properties();
  void Test();
  void RemoveLink();
  void Stats();
  void ReplaceIfDifferent(size_t index, const std::optional<std::string>& text);
  std::optional<LinkType> SelectSmscType();
  LinkDialogs dialogs_;
};

}  // namespace gorvan
