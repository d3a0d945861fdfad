#include "core/library_binding.h"

#include <mutex>

namespace gw {

std::optional<BoundLibrary> BoundLibrary::Bind(std::string_view file,
                                               const std::vector<EntryPointSpec>& entries) {
  auto module = platform::SharedLibrary::Open(file);
  if (!module) return std::nullopt;
  BoundLibrary lib(std::move(*module));
  for (const auto& e : entries) {
    void* p = lib.module_.Symbol(e.name);
    if (!p && e.required) return std::nullopt;  // the module is freed with lib
    lib.entries_.emplace_back(e.name, p);
  }
  return lib;
}

void* BoundLibrary::Entry(std::string_view name) const {
  for (const auto& [n, p] : entries_) {
    if (n == name) return p;
  }
  return nullptr;
}

const std::vector<EntryPointSpec>& SmppLibraryEntryPoints() {
  static const std::vector<EntryPointSpec> entries = {
      {"SMPPSetDebugMode", true},
      {"SMPPBind", true},
      {"SMPPSubmitMessage", true},
      {"SMPPSubmitMessageAsync", false},
      {"SMPPUnbind", true},
      {"SMPPConnect", true},
      {"SMPPErrorText", true},
      {"SMPPEnquireLink", true},
      {"SMPPSetReceiveMessageCallback", true},
      {"SMPPYield", true},
      {"SMPPServerYield", true},
      {"SMPPServerWaitForLogin", true},
      {"SMPPServerAcceptLogin", true},
      {"SMPPServerRejectLogin", true},
      {"SMPPServerSetReceiveMessageCallback", true},
      {"SMPPServerEnquireLink", true},
      {"SMPPServerSubmitMessage", true},
      {"SMPPCheckLinkStatus", true},
      {"SMPPServerSetActivityCallback", false},
      {"SMPPServerSetCommitCallback", false},
  };
  return entries;
}

const std::vector<EntryPointSpec>& WspLibraryEntryPoints() {
  static const std::vector<EntryPointSpec> entries = {
      {"WSPRasDial", true},
      {"WSPRasHangUp", true},
      {"WSPConnect", true},
      {"WSPDisconnect", true},
      {"WSPRequest", true},
      {"ModemAllocate", true},
      {"ModemRequested", true},
      {"ModemRelease", true},
      {"RasLoadListOrComboBox", true},
      {"RasGetUserAndPassword", true},
      {"RasGetModemName", true},
      {"ModemGetCIDForAPN", false},
      {"ModemDriverUpdateInitStrings", false},
      {"WSPRasGetErrorString", false},
  };
  return entries;
}

const BoundLibrary* LoadWspLibrary() {
  static std::once_flag once;
  static std::optional<BoundLibrary> lib;
  std::call_once(once, [] { lib = BoundLibrary::Bind("VARSK.DLL", WspLibraryEntryPoints()); });
  return lib ? &*lib : nullptr;
}

const std::vector<EntryPointSpec>& UcpLibraryEntryPoints() {
  static const std::vector<EntryPointSpec> entries = {
      {"UCPSetDebugMode", true}, {"UCPBind", true},       {"UCPSubmitMessage", true},
      {"UCPConnect", true},      {"UCPErrorText", true},  {"UCPSetReceiveMessageCallback", true},
      {"UCPYield", true},        {"UCPCheckLinkStatus", true}, {"UCPEnquireLink", true},
  };
  return entries;
}

const std::vector<EntryPointSpec>& CimdLibraryEntryPoints() {
  static const std::vector<EntryPointSpec> entries = {
      {"CIMDSetDebugMode", true}, {"CIMDBind", true},      {"CIMDSubmitMessage", true},
      {"CIMDConnect", true},      {"CIMDErrorText", true}, {"CIMDSetReceiveMessageCallback", true},
      {"CIMDYield", true},        {"CIMDCheckLinkStatus", true}, {"CIMDEnquireLink", true},
  };
  return entries;
}

}  // namespace gw
