// gorvan: the configuration program. It binds the libraries its pages and
// tests use, obeys its command line (service installation and removal), and
// otherwise shows its property sheet to a browser on this machine through a
// front end on 127.0.0.1 until the sheet is closed.
//
// TIRZEL_CONFIG_PORT chooses the front end's port (default: any free one);
// the address to open, with its key, is printed and kept in GORVAN.URL.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "config/front_end.h"
#include "config/link_dialogs.h"
#include "config/startup.h"
#include "core/debug_log.h"
#include "core/library_binding.h"
#include "core/ssl_library.h"
#include "platform/os/program_dir.h"
#include "platform/sulmo/sulmo_api.h"
#include "platform/ui/web_ui.h"

namespace {

using gorvan::ConfigProgram;

// Binds name with its entry points and turns its debug log on. The log's
// lines go to its file only: this program's terminal shows the address of
// its pages, not what the links' tests log.
template <typename SetDebugFn>
bool BindWithDebug(std::optional<gw::BoundLibrary>& slot, const char* name,
                   const std::vector<gw::EntryPointSpec>& entries, const char* set_debug) {
  slot = gw::BoundLibrary::Bind(name, entries);
  if (!slot) return false;
  if (auto fn = slot->Function<SetDebugFn>(set_debug)) fn(1 | gw::kDebugModeFileOnly);
  return true;
}

gorvan::RelayServiceOps BindRelayService() {
  gorvan::RelayServiceOps ops;
  auto lib = std::make_shared<std::optional<platform::SharedLibrary>>(
      platform::SharedLibrary::Open("PLENKODLL.DLL"));
  if (!*lib) return ops;
  auto bind = [&](const char* name) -> std::function<int()> {
    auto fn = (*lib)->Function<int (*)()>(name);
    if (!fn) return {};
    return [lib, fn] { return fn(); };  // the library stays loaded while bound
  };
  ops.is_active = bind("IsPlenkoServiceActive");
  ops.is_installed = bind("IsPlenkoServiceInstalled");
  ops.install = bind("InstallPlenkoService");
  ops.remove = bind("RemovePlenkoService");
  ops.stop = bind("StopPlenkoService");
  ops.start = bind("StartPlenkoService");
  if (auto restart = (*lib)->Function<void (*)()>("RestartPlenkoService")) {
    ops.restart = [lib, restart] { restart(); };
  }
  return ops;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // An argument that is not a switch: the usage, before anything is touched.
  const gorvan::CommandLine command =
      gorvan::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!command.unknown.empty()) {
    std::fprintf(stderr, "gorvan: unknown argument \"%s\"\n%s", command.unknown.c_str(),
                 gorvan::kUsageText);
    return 2;
  }
  ConfigProgram program;
  program.program_dir = platform::GetProgramDirectory();
  program.ini_path = platform::ProgramPath("GORVAN.INI");
  SMSIniSetFilename(program.ini_path.c_str());
  program.relay_service = BindRelayService;
  program.add_relay_pages = gorvan::BindRelayPages("PLENKODLL.DLL");
  {
    auto relay = BindRelayService();
    program.relay_bound = relay.install && relay.remove;
  }
  std::optional<gw::BoundLibrary> smpp, ucp, cimd;
  program.smpp_bound = BindWithDebug<int (*)(int)>(smpp, "OSKELT.DLL", gw::SmppLibraryEntryPoints(), "SMPPSetDebugMode");
  program.ucp_bound = BindWithDebug<void (*)(int)>(ucp, "MIRROW.DLL", gw::UcpLibraryEntryPoints(), "UCPSetDebugMode");
  program.cimd_bound = BindWithDebug<void (*)(int)>(cimd, "TREVANE.DLL", gw::CimdLibraryEntryPoints(), "CIMDSetDebugMode");
  const gw::SslLibrary& ssl = gw::LoadSslLibrary();
  program.ssl = &ssl;
  program.ssl_available = ssl.available;
  program.server_cert_present = ssl.available && ssl.sslServerCertExists && ssl.sslServerCertExists();

  program.quiet = command.quiet;
  if (command.install || command.remove) {
    gorvan::ConsoleHost console;
    program.host = &console;
    gorvan::RunServiceCommand(program, command);
    return 0;
  }

  // One sheet at a time: a second start points at the first one.
  const std::string lock_path = program.Path("GORVAN.LCK");
  const std::string url_path = program.Path("GORVAN.URL");
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    std::ifstream in(url_path);
    std::stringstream url;
    url << in.rdbuf();
    std::printf("%s is already running: %s", gorvan::kProgramTitle, url.str().c_str());
    return 0;
  }

  platform::ui::WebHost host(gorvan::kProgramTitle);
  program.host = &host;
  gorvan::FrontEndServer server(host);
  // The manual, when it is there, behind the sheet's Help link.
  const std::string manual = program.Path("tirzel-gateway-manual.pdf");
  if (::access(manual.c_str(), R_OK) == 0) {
    server.set_manual(manual);
    host.set_help_link("/manual");
  }
  const char* port_text = std::getenv("TIRZEL_CONFIG_PORT");
  if (!server.Start(static_cast<uint16_t>(port_text ? std::atoi(port_text) : 0))) {
    std::fprintf(stderr, "Unable to listen on 127.0.0.1 for the configuration pages\n");
    return -1;
  }
  {
    // The address carries the key: only its owner may read it.
    ::unlink(url_path.c_str());
    int fd = ::open(url_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string line = server.Url() + "\n";
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  std::printf("Open %s in a browser on this machine.\n", server.Url().c_str());
  std::fflush(stdout);

  gorvan::LinkDialogs dialogs = gorvan::DefaultLinkDialogs(
      program, smpp ? &*smpp : nullptr, ucp ? &*ucp : nullptr, cimd ? &*cimd : nullptr);
  host.Run([&] {
    gorvan::RunSheet(program, dialogs);
    return 0;
  });
  server.Stop();
  ::unlink(url_path.c_str());
  ::close(lock_fd);
  return 0;
}
