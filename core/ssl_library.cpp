#include "core/ssl_library.h"

#include <mutex>
#include <optional>
#include <string>

#include "platform/os/shared_library.h"

namespace gw {
namespace {

std::optional<platform::SharedLibrary>& Module() {
  static std::optional<platform::SharedLibrary> module;
  return module;
}

SslLibrary Bind() {
  SslLibrary lib;
  std::string error;
  auto module = platform::SharedLibrary::Open("KEMBLAT.DLL", &error);
  if (!module) return lib;  // its absence shows only through the features it serves
  bool ok = true;
  auto bind = [&](auto& fn, const char* name) {
    fn = module->Function<std::remove_reference_t<decltype(fn)>>(name);
    if (!fn) ok = false;
  };
  bind(lib.sslInitSession, "sslInitSession");
  bind(lib.sslAcceptSession, "sslAcceptSession");
  bind(lib.sslFreeSession, "sslFreeSession");
  bind(lib.sslSend, "sslSend");
  bind(lib.sslRecv, "sslRecv");
  bind(lib.sslDataPending, "sslDataPending");
  bind(lib.sslInitLib, "sslInitLib");
  bind(lib.sslTermLib, "sslTermLib");
  bind(lib.sslServerCertExists, "sslServerCertExists");
  bind(lib.sslSignedCertExists, "sslSignedCertExists");
  bind(lib.sslGenerateCertificate, "sslGenerateCertificate");
  if (!ok) return SslLibrary{};  // the module is freed when it goes out of scope
  lib.sslAcceptSessionStep = module->Function<SslAcceptSessionStepFn>("sslAcceptSessionStep");
  lib.sslRecvNoWait = module->Function<SslRecvNoWaitFn>("sslRecvNoWait");
  lib.bound = true;
  lib.available = lib.sslInitLib() != 0;
  Module() = std::move(module);
  return lib;
}

}  // namespace

const SslLibrary& LoadSslLibrary() {
  static std::once_flag once;
  static SslLibrary lib;
  std::call_once(once, [] { lib = Bind(); });
  return lib;
}

}  // namespace gw
