// Phones and application providers post binary MMS to the relay's web port:
// the request framing and header readers, the PDU's recipients, version and
// transaction id, the forward rebuild and the submission and read-report
// roads must take any bytes. The input is a whole HTTP request; its body is
// the PDU. Answers go to a connection without a socket, accepted messages to
// a deliverer that only looks at them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "core/net_connection.h"
#include "fuzz/relay_fuzz_dir.h"
#include "relay/core/relay_state.h"
#include "relay/delivery/mms_submit.h"
#include "relay/delivery/relay_connection.h"

namespace {

const gw::fuzz::RelayFuzzDir& Dir() {
  return gw::fuzz::RelayFuzzDir::Get("[PLENKO]\r\nHostName=mms.relay.test\r\n", [] {
    namespace u = gw::accounts::relay_user;
    std::array<uint8_t, RELAY_USER_RECORD_SIZE> user{};
    gw::accounts::SetTextField(user.data(), u::kPhoneNumber, "+4911111");
    gw::accounts::SetTextField(user.data(), u::kAlias, "ann");
    gw::accounts::SetTextField(user.data(), u::kPassword, "pw");
    PlenkoAddUser(user.data());
    PlenkoAddAlias("ann", "+4911111");
    namespace v = gw::accounts::vasp_account;
    std::array<uint8_t, VASP_ACCOUNT_RECORD_SIZE> vasp{};
    gw::accounts::SetTextField(vasp.data(), v::kName, "shop");
    gw::accounts::SetTextField(vasp.data(), v::kPassword, "pw");
    vasp[v::kAllowMm1.offset] = 1;
    vasp[v::kAllowMm1Copy.offset] = 1;
    VASPAddUser(vasp.data());
    gw::SetMmsDeliverer([](gw::MmsDelivery& d, std::string& error) {
      if (d.pdu.empty()) error = "empty";
      return d.pdu.empty() ? 0 : 1;
    });
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const gw::fuzz::RelayFuzzDir& dir = Dir();
  gw::Connection nowhere;
  gw::RelayRequest r;
  r.connection = &nowhere;
  r.peer = "127.0.0.1";
  r.text.assign(reinterpret_cast<const char*>(data), size);
  r.header_length = gw::RelayHeaderLength(r.text);
  gw::ReadRequestFlags(r, size % 2 == 0);
  (void)gw::RelayRequestPath(r.text, true);
  (void)gw::RelayRequestPath(r.text, false);
  std::vector<std::string> list;
  gw::ParseHeaderValueToArray(r.HeaderBlock(), gw::kEaifRecipientHeader, "TO: ", list, 1000);
  gw::ParseHeaderValueToArray(r.HeaderBlock(), "Cc:", "CC: ", list, 1000);
  for (const std::string& e : list) (void)gw::IsAllDigits(e);

  const std::string_view body = r.Body();
  const std::span<const uint8_t> pdu(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  const uint8_t version = gw::NormalizedMmsVersion(pdu, 0x90);
  gw::ConfPdu conf;
  conf.transaction_id = gw::TransactionIdField(pdu);
  conf.version = version;
  conf.tail_field = size % 3 == 0 ? 0x93 : 0x8B;
  conf.tail = std::string(body.substr(0, 200));
  (void)gw::EncodeConfPdu(conf);
  for (bool eaif : {false, true}) {
    std::vector<std::string> recipients;
    gw::CollectPduRecipients(pdu, eaif, recipients);
    gw::RemoveInvalidRecipients(recipients, eaif ? 15 : 0);
  }
  // The body's first half as a forward request, the rest as the stored
  // message it names.
  const size_t half = pdu.size() / 2;
  std::vector<uint8_t> forwarded;
  std::string text;
  (void)gw::BuildForwardedSendReq(pdu.first(half), pdu.subspan(half), version, 1700000000,
                                  forwarded, text);

  // Each input's log-in is checked as the first of its client.
  gw::RelayRefusedLogins().Clear();
  if (pdu.size() > 1 && pdu[1] == gw::kMReadRecInd) {
    gw::ProcessMmsReadReport(r, version);
  } else {
    gw::ProcessMmsSubmission(r, version, pdu.size() > 1 && pdu[1] == gw::kMForwardReq);
  }
  dir.Clear();
  return 0;
}
