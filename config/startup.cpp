#include "config/startup.h"

#include <cstdio>
#include <memory>
#include <optional>

#include "config/service_page.h"
#include "config/ssl_page.h"
#include "config/two_way_page.h"
#include "config/users_page.h"
#include "config/web_page.h"
#include "core/gateway_service.h"
#include "platform/os/dir_list.h"
#include "platform/os/shared_library.h"

namespace gorvan {

namespace {

// How long after an apply the gateway's restart is offered: the sheet has
// shown the apply by then.
constexpr int kRestartQuestionDelayMs = 1000;

constexpr const char* kGatewayRestartQuestion =
    "Configuration changes have been applied, do you wish to restart the SMS Gateway service for "
    "the changes to take effect?";

// Offers to restart the running gateway for the applied changes; Yes
// restarts it the way it ran. True when it was restarted.
bool OfferGatewayRestart(ConfigProgram& program) {
  if (gw::IsGatewayServiceActive(program.service) != 1 ||
      program.Box(kGatewayRestartQuestion, Icon::kQuestion, Buttons::kYesNo) != Answer::kYes) {
    return false;
  }
  platform::ui::BusyScope busy(*program.host);
  gw::RestartGatewayService(program.ServiceWithBoxes());
  return true;
}

bool IsOneOf(std::string_view argument, std::initializer_list<const char*> switches) {
  for (const char* s : switches) {
    if (platform::EqualsNoCase(argument, s)) return true;
  }
  return false;
}

}  // namespace

const char* const kUsageText =
    "usage: gorvan [-INSTALLSERVICE | -REMOVESERVICE] [-QUIET]\n"
    "  -INSTALLSERVICE, /INSTALLSERVICE, -I, /I  install and start the gateway and relay services\n"
    "  -REMOVESERVICE, /REMOVESERVICE, -R, /R    stop and remove them\n"
    "  -QUIET, /QUIET, -Q, /Q                    do not report the result\n"
    "Without a switch gorvan shows its configuration pages on 127.0.0.1.\n";

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine c;
  bool install = false, remove = false;
  for (const std::string& a : arguments) {
    if (IsOneOf(a, {"-QUIET", "/QUIET", "/Q", "-Q"})) {
      c.quiet = true;
    } else if (IsOneOf(a, {"-INSTALLSERVICE", "/INSTALLSERVICE", "/I", "-I"})) {
      install = true;
    } else if (IsOneOf(a, {"-REMOVESERVICE", "/REMOVESERVICE", "/R", "-R"})) {
      remove = true;
    } else if (c.unknown.empty()) {
      c.unknown = a;
    }
  }
  if (!c.unknown.empty()) return CommandLine{false, false, false, c.unknown};
  // Install is looked for before remove: a line with both installs.
  c.install = install;
  c.remove = !install && remove;
  return c;
}

bool RunServiceCommand(ConfigProgram& program, const CommandLine& command) {
  if (!command.install && !command.remove) return false;
  RelayServiceOps relay = program.relay_bound ? program.Relay() : RelayServiceOps{};
  const platform::ServiceOptions options = program.ServiceWithBoxes();
  if (command.install) {
    bool ok = true;
    if (relay.install) ok = relay.install() != 0;
    ok = gw::InstallGatewayService(options) == 1 && ok;
    if (!command.quiet) {
      program.Box(ok ? "Service successfully installed!" : "Service installation failed!",
                  ok ? Icon::kInformation : Icon::kError);
    }
  } else {
    bool ok = true;
    if (relay.remove) ok = relay.remove() != 0;
    gw::StopGatewayService(options);
    ok = gw::RemoveGatewayService(options) == 1 && ok;
    if (!command.quiet) {
      program.Box(ok ? "Service successfully removed!" : "Service removal failed!",
                  ok ? Icon::kInformation : Icon::kError);
    }
  }
  return true;
}

std::function<void(platform::ui::PropertySheet&)> BindRelayPages(std::string_view library) {
  auto lib = std::make_shared<std::optional<platform::SharedLibrary>>(
      platform::SharedLibrary::Open(library));
  if (!*lib) return {};
  auto add = (*lib)->Function<void (*)(void*, void*)>("PlenkoConfigAddPropertySheetPages");
  if (!add) return {};
  return [lib, add](platform::ui::PropertySheet& sheet) { add(&sheet, nullptr); };
}

void BuildSheet(ConfigProgram& program, platform::ui::PropertySheet& sheet, LinkDialogs dialogs) {
  sheet.AddPage(std::make_unique<ServicePage>(sheet, program));
  sheet.AddPage(std::make_unique<SmscPage>(sheet, program, std::move(dialogs)));
  sheet.AddPage(std::make_unique<WebPage>(sheet, program));
  sheet.AddPage(std::make_unique<UsersPage>(sheet, program));
  sheet.AddPage(std::make_unique<TwoWayPage>(sheet, program));
  if (program.add_relay_pages) program.add_relay_pages(sheet);
  if (program.ssl_available || program.server_cert_present) {
    sheet.AddPage(std::make_unique<SslPage>(sheet, program));
  }
  sheet.AddPage(std::make_unique<DebugLogsPage>(sheet, program));
  sheet.set_start_page(program.Get("Modem1").empty() ? 1 : 0);
  ConfigProgram* p = &program;
  platform::ui::PropertySheet* s = &sheet;
  sheet.set_cancel_query([p, s] {
    if (p->changed == 0 && s->QuerySiblings(kQueryChanged) == 0) return true;
    return p->Box("Exit without saving configuration changes?", Icon::kQuestion,
                  Buttons::kYesNoCancel) == Answer::kYes;
  });
  // Once after each apply, whichever page applied it or shows: while
  // applied changes wait for the gateway's restart, the restart is offered.
  sheet.set_timer(kRestartQuestionDelayMs, [p, s, seen = size_t{0}]() mutable {
    if (s->applies() == seen) return;
    seen = s->applies();
    if (!p->changes_applied) return;
    p->changed = 0;
    if (OfferGatewayRestart(*p)) p->changes_applied = 0;
  });
}

void RunSheet(ConfigProgram& program, LinkDialogs dialogs) {
  program.old_modem_handler = IsTrueSettingConfig(program.Get("OldModemHandler", "No", 261));
  {
    platform::ui::PropertySheet sheet(*program.host, kProgramTitle);
    BuildSheet(program, sheet, std::move(dialogs));
    program.host->RunSheet(sheet);
  }
  if (program.changes_applied) OfferGatewayRestart(program);
  if (gw::IsGatewayServiceActive(program.service) == 0 && !program.Get("Modem1").empty() &&
      program.Box("Service is not active, do you wish to activate the service?", Icon::kQuestion,
                  Buttons::kYesNo) == Answer::kYes) {
    platform::ui::BusyScope busy(*program.host);
    gw::InstallGatewayService(program.ServiceWithBoxes());
  }
}

Answer ConsoleHost::MessageBox(const platform::ui::MessageBoxSpec& msg_box) {
  std::fprintf(stderr, "%s: %s\n", msg_box.caption.c_str(), msg_box.text.c_str());
  if (msg_box.default_answer != Answer::kOk) return msg_box.default_answer;
  return platform::ui::AnswersOf(msg_box.buttons).front();
}

}  // namespace gorvan
