#include "config/link_dialogs.h"

#include "config/http_dialog.h"
#include "config/modem_dialog.h"
#include "config/ucp_cimd_dialog.h"
#include "platform/mirrow/mirrow_api.h"
#include "platform/trevane/trevane_api.h"

#include "core/library_binding.h"
#include "smpp/oskelt_api.h"
#include "wsp/varsk_api.h"

#include <memory>

namespace gorvan {

namespace {
// How long the modem test waits for the gateway to hand the modem over.
constexpr unsigned kModemAllocateWaitMs = 60000;
}  // namespace

SmppTestOps SmppOpsFrom(const gw::BoundLibrary& library) {
  SmppTestOps ops;
  auto connect = library.Function<SMPPConnectFn>("SMPPConnect");
  auto bind = library.Function<SMPPBindFn>("SMPPBind");
  auto unbind = library.Function<SMPPUnbindFn>("SMPPUnbind");
  auto error_text = library.Function<SMPPErrorTextFn>("SMPPErrorText");
  if (connect) {
    ops.connect = [connect](int s, const std::string& host, int port) {
      return connect(s, nullptr, host.c_str(), port);
    };
  }
  if (bind) {
    ops.bind = [bind](int s, void* ssl, int version, int command, const std::string& user,
                      const std::string& password, const std::string& system_type) {
      return bind(s, ssl, nullptr, version, command, user.c_str(), password.c_str(), system_type.c_str());
    };
  }
  if (unbind) {
    ops.unbind = [unbind](int s, void* ssl, int version) { unbind(s, ssl, nullptr, version); };
  }
  if (error_text) {
    ops.error_text = [error_text](int status) {
      const char* t = error_text(status);
      return std::string(t ? t : "");
    };
  }
  return ops;
}

LoginTestOps UcpOpsFrom(const gw::BoundLibrary& library) {
  LoginTestOps ops;
  auto connect = library.Function<UCPConnectFn>("UCPConnect");
  auto bind = library.Function<UCPBindFn>("UCPBind");
  auto error_text = library.Function<const char* (*)(int)>("UCPErrorText");
  if (connect) ops.connect = [connect](int s, const std::string& h, int p) { return connect(s, nullptr, h.c_str(), p); };
  if (bind) {
    ops.bind = [bind](int s, const std::string& u, const std::string& pw) { return bind(s, nullptr, u.c_str(), pw.c_str()); };
  }
  if (error_text) ops.error_text = [error_text](int c) { const char* t = error_text(c); return std::string(t ? t : ""); };
  return ops;
}

LoginTestOps CimdOpsFrom(const gw::BoundLibrary& library) {
  LoginTestOps ops;
  auto connect = library.Function<CIMDConnectFn>("CIMDConnect");
  auto bind = library.Function<CIMDBindFn>("CIMDBind");
  auto error_text = library.Function<const char* (*)(int)>("CIMDErrorText");
  if (connect) ops.connect = [connect](int s, const std::string& h, int p) { return connect("", s, h.c_str(), p); };
  if (bind) {
    ops.bind = [bind](int s, const std::string& u, const std::string& pw) { return bind("", s, u.c_str(), pw.c_str()); };
  }
  if (error_text) ops.error_text = [error_text](int c) { const char* t = error_text(c); return std::string(t ? t : ""); };
  return ops;
}

LinkDialogs DefaultLinkDialogs(ConfigProgram& program, const gw::BoundLibrary* smpp,
                               const gw::BoundLibrary* ucp, const gw::BoundLibrary* cimd) {
  LinkDialogs d;
  ConfigProgram* p = &program;
  SmppTestOps smpp_ops = smpp ? SmppOpsFrom(*smpp) : SmppTestOps{};
  LoginTestOps ucp_ops = ucp ? UcpOpsFrom(*ucp) : LoginTestOps{};
  LoginTestOps cimd_ops = cimd ? CimdOpsFrom(*cimd) : LoginTestOps{};
  d.run = [p, smpp_ops, ucp_ops, cimd_ops](LinkType type, const std::string& text,
                        const std::vector<std::string>& entries) -> std::optional<std::string> {
    if (type == LinkType::kSmpp) {
      if (!p->smpp_bound) return std::nullopt;
      SmppDialog dialog(*p, smpp_ops, text, entries);
      if (p->host->RunDialog(dialog) != 1) return std::nullopt;
      return dialog.result_text();
    }
    if (type == LinkType::kUcp || type == LinkType::kCimd) {
      const bool is_cimd = type == LinkType::kCimd;
      UcpCimdDialog dialog(*p, is_cimd, is_cimd ? cimd_ops : ucp_ops, text, entries);
      if (p->host->RunDialog(dialog) != 1) return std::nullopt;
      return dialog.result_text();
    }
    if (type == LinkType::kHttp) {
      HttpDialog dialog(*p, text, entries);
      if (p->host->RunDialog(dialog) != 1) return std::nullopt;
      return dialog.result_text();
    }
    if (text.empty()) {
      AddModemDialog dialog(*p, entries);
      if (p->host->RunDialog(dialog) != 1) return std::nullopt;
      return dialog.result_text();
    }
    ModemDialog dialog(*p, text);
    if (p->host->RunDialog(dialog) != 1) return std::nullopt;
    return dialog.result_text();
  };
  d.test_modem = [p](const std::string& name, const std::string& pin) { return TestModem(*p, name, pin); };
  // With the modem-sharing library the running gateway hands the modem over
  // for the test instead of being stopped.
  if (const gw::BoundLibrary* wsp = gw::LoadWspLibrary()) {
    auto allocate = wsp->Function<ModemAllocateFn>("ModemAllocate");
    auto release = wsp->Function<void (*)(void*)>("ModemRelease");
    if (allocate && release) {
      auto held = std::make_shared<void*>(nullptr);
      d.allocate_modem = [allocate, held](const std::string& name) {
        static const volatile int kNeverCancelled = 0;
        *held = allocate(name.c_str(), kModemAllocateWaitMs, &kNeverCancelled);
        return *held != nullptr;
      };
      d.release_modem = [release, held](const std::string&) {
        if (*held) release(*held);
        *held = nullptr;
      };
    }
  }
  return d;
}

}  // namespace gorvan
