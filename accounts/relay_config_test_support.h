// A fresh program directory with PLENKO.INI, a scripted host, a sheet and a
// context whose relay service, name lookup and status area are fakes, for
// the tests of the relay's configuration pages.
#pragma once

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "accounts/relay_config_common.h"
#include "platform/os/profile.h"
#include "platform/os/program_dir.h"
#include "platform/os/socket.h"
#include "platform/os/test_dir.h"
#include "platform/ui/scripted_host.h"

namespace gw::accounts {

struct RelayConfigFixture {
  platform::TempDir dir;
  platform::ui::ScriptedHost host;
  platform::ui::PropertySheet sheet{host, "sheet"};
  std::shared_ptr<RelayConfigContext> context = std::make_shared<RelayConfigContext>();
  bool service_active = false;
  std::vector<std::string> service_calls;
  std::optional<std::vector<uint8_t>> status;

  RelayConfigFixture() {
    platform::SetProgramDirectoryForTesting(dir.path());
    context->ini_path = dir.file("PLENKO.INI");
    context->gateway_ini_path = dir.file("GORVAN.INI");
    context->service.is_active = [this] { return service_active; };
    context->service.install = [this] {
      service_calls.push_back("install"), service_active = true;
    };
    context->service.stop = [this] { service_calls.push_back("stop"), service_active = false; };
    context->service.remove = [this] { service_calls.push_back("remove"); };
    context->service.restart = [this] { service_calls.push_back("restart"); };
    context->host_name = [] { return std::string("relayhost"); };
    context->resolve = [](std::string_view) {
      return std::vector<uint32_t>{*platform::ParseIPv4("192.0.2.7"),
                                   *platform::ParseIPv4("10.0.0.1")};
    };
    context->status_area = [this] { return status; };
  }
  ~RelayConfigFixture() { platform::SetProgramDirectoryForTesting(""); }

  void WriteIni(const std::string& text) const { WriteFile("PLENKO.INI", text); }
  void WriteFile(const std::string& name, const std::string& text) const {
    std::ofstream(dir.file(name), std::ios::binary) << text;
  }
  std::string ReadFile(const std::string& name) const {
    std::ifstream in(dir.file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string Ini(std::string_view section, std::string_view key) const {
    return platform::GetProfileString(context->ini_path, section, key, "<absent>");
  }
  std::string Ini(std::string_view key) const { return Ini(kRelaySection, key); }
};

}  // namespace gw::accounts
