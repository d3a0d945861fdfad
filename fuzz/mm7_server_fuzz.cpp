// MM7 requests come from application providers and other relays over the
// network: the request reader, the recipient lists, the dialect decision and
// the answer built for it must take any bytes. The input is a whole HTTP
// request as the web server hands it on; its answer goes to a connection
// without a socket, and accepted messages to a deliverer that only counts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "core/net_connection.h"
#include "fuzz/relay_fuzz_dir.h"
#include "relay/delivery/relay_accounting.h"
#include "relay/external/mm7_client.h"
#include "relay/external/mm7_server.h"

namespace {

const gw::fuzz::RelayFuzzDir& Dir() {
  return gw::fuzz::RelayFuzzDir::Get(
      "[PLENKO]\r\nHostName=mms.relay.example\r\nDomainName=relay.example\r\n", [] {
        namespace vasp = gw::accounts::vasp_account;
        for (const char* name : {"acme", "old"}) {
          std::array<uint8_t, VASP_ACCOUNT_RECORD_SIZE> r{};
          gw::accounts::SetTextField(r.data(), vasp::kName, name);
          gw::accounts::SetTextField(r.data(), vasp::kPassword, "Secret");
          r[vasp::kAllowMm7.offset] = 1;
          VASPAddUser(r.data());
        }
        // The second account speaks the oldest schema, strips white space
        // and routes deliveries without recipients to a mailbox.
        std::ofstream(gw::VaspInDirectory("old", true) + "VASP.INI", std::ios::binary)
            << "[VASP]\r\nMM7Schema=" << gw::kMm7SchemaBase
            << "REL-5-MM7-1-0\r\nStripWhiteSpace=Yes\r\nMMSRouting=box@relay.example\r\n";
        gw::SetMm7DeliverFunctionForTesting([](gw::MmsDelivery& d, std::string* error) {
          if (d.pdu.empty() && error) *error = "empty";
          return d.pdu.empty() ? 0 : 1;
        });
      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const gw::fuzz::RelayFuzzDir& dir = Dir();
  const std::string request(reinterpret_cast<const char*>(data), size);
  const size_t blank = request.find("\r\n\r\n");
  const size_t header_length = blank == std::string::npos ? request.size() : blank + 4;

  std::vector<std::string> list;
  gw::ParseMM7Recipients(request, list);

  gw::Connection nowhere;
  const char* account = size % 2 ? "old" : "acme";
  gw::HandleMm7Request(nowhere, request, header_length, account, "127.0.0.1");
  gw::ProcessMM7Request(nowhere, request, header_length);

  // Every dialect's answer with texts taken from the request.
  gw::Mm7ServerSettings s = gw::ReadMm7ServerSettings(account);
  gw::Mm7ServerRequest r;
  r.dialect = static_cast<gw::Mm7Dialect>(size % 9);
  r.transaction_id = request.substr(0, gw::kMm7TransactionIdMax);
  r.push_id = request.substr(size / 2, gw::kMm7TransactionIdMax);
  r.error = size % 2 ? request.substr(0, 100) : "";
  r.store_name = request.substr(size / 3, 40);
  r.strip_line_breaks = size % 3 == 0;
  s.escape_ids = size % 5 == 0;
  s.submit_rsp_has_id = size % 7 != 0;
  (void)gw::BuildMm7Answer(r, s);
  (void)gw::BuildDeliveryIndPdu(request, request, request);
  (void)gw::BuildReadRecIndPdu(request, request, request, request);
  dir.Clear();
  return 0;
}
