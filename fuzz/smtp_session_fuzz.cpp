// Mail clients talk to the relay's SMTP server over the network: the command
// lines, the AUTH LOGIN answers, the recipient decisions and the message
// stored after DATA must take any bytes. The input is the client's side of a
// conversation, split at line ends; after DATA the lines up to a lone "."
// are the message. Stored messages go to the program directory and are
// removed after each input.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "fuzz/relay_fuzz_dir.h"
#include "platform/sulmo/sulmo_api.h"
#include "relay/external/smtp_server.h"

namespace {

const gw::fuzz::RelayFuzzDir& Dir() {
  return gw::fuzz::RelayFuzzDir::Get(
      "[PLENKO]\r\nDomainName=relay.test\r\nHostName=mms.relay.test\r\n"
      "SMSDomainNameAlias1=sms.test\r\n",
      [] {
        void* h = nullptr;
        if (SMSOpenUserFile(&h, SMS_USER_FILE_READ_WRITE)) {
          SmsAccountRecord a{};
          std::snprintf(a.name, sizeof a.name, "%s", "bob");
          std::snprintf(a.password, sizeof a.password, "%s", "Secret");
          a.EnableSmtpLogin = 1;
          SMSAddUser(h, &a);
          SMSCloseUserFile(h);
        }
        std::array<unsigned char, RELAY_USER_RECORD_SIZE + 64> r{};
        gw::accounts::SetTextField(r.data(), gw::accounts::relay_user::kPhoneNumber, "+4912345");
        gw::accounts::SetTextField(r.data(), gw::accounts::relay_user::kAlias, "alice");
        PlenkoAddUser(r.data());
        PlenkoAddAlias("alice", "+4912345");
      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const gw::fuzz::RelayFuzzDir& dir = Dir();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)gw::FindMessageEndMarker(in, 0);
  (void)gw::FindMessageEndMarker(in, size / 2);
  std::string cut(in);
  gw::CutAtControlChar(cut);
  (void)gw::FindAuthEMailSender(cut, &cut);

  gw::SmtpSession session("10.1.2.3", dir.path() + "PLENKOIN/");
  (void)session.Start();
  std::string message;
  while (!in.empty() && session.expect() != gw::SmtpSession::Expect::kClosed) {
    const size_t end = in.find('\n');
    std::string_view line = in.substr(0, end);
    in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
    if (session.expect() == gw::SmtpSession::Expect::kData) {
      const std::string_view bare = line.substr(0, line.find_last_not_of('\r') + 1);
      if (bare == ".") {
        (void)session.HandleMessage(message, message.size() > 2000);
        message.clear();
      } else {
        message.append(line).append("\n");
      }
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    (void)session.HandleLine(std::string(line));
  }
  if (session.expect() == gw::SmtpSession::Expect::kData) (void)session.HandleMessage(message);
  dir.Clear();
  return 0;
}
