// Mail clients talk to the relay's SMTP server over the network: the command
// lines, the AUTH LOGIN answers, the recipient decisions and the message
// stored after DATA must take any bytes. The input is the client's side of a
// conversation, split at line ends; after DATA the lines up to a lone "."
// are the message. Stored messages go to the program directory and are
// removed after each input. Whatever the message holds, the inbound mail
// worker must read from the stored file no recipient, account or sender
// override that the session did not grant. The DATA reader, fed the input in
// two pieces, must end the message where a search of the whole text does.
#include <strings.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "fuzz/relay_fuzz_dir.h"
#include "platform/sulmo/sulmo_api.h"
#include "relay/core/relay_state.h"
#include "relay/external/mail_in.h"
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

size_t CountWithPrefix(const std::vector<std::string>& entries, std::string_view prefix) {
  size_t n = 0;
  for (const std::string& e : entries) {
    if (e.size() >= prefix.size() && strncasecmp(e.c_str(), prefix.data(), prefix.size()) == 0) ++n;
  }
  return n;
}

// Stores the message and checks what the inbound mail worker reads back.
void StoreAndCheck(gw::SmtpSession& session, const std::string& message, bool too_large) {
  const std::vector<std::string> granted = session.recipients();
  const std::string user = session.authenticated() ? session.user() : std::string();
  const std::string override_value = session.sender_override();
  const std::string before = session.stored_path();
  if (too_large) {
    (void)session.DropMessage(message.size(), true);
  } else {
    (void)session.HandleMessage(message);
  }
  if (session.stored_path().empty() || session.stored_path() == before) return;
  std::ifstream in(session.stored_path(), std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const gw::InboundMail mail = gw::ReadInboundMailHeader(stored);
  // The account and the override are those of the session (as the reader
  // trims and cuts them), never the message's.
  if (mail.auth_user.empty() != user.empty() || user.find(mail.auth_user) == std::string::npos) {
    abort();
  }
  if (override_value.find(mail.sender_override) == std::string::npos) abort();
  if (mail.remote.size() > CountWithPrefix(granted, "REMOTEEMAIL:")) abort();
  if (mail.mailbox.size() > CountWithPrefix(granted, "LOCALEMAIL:")) abort();
  if (mail.mms.size() + mail.sms.size() + mail.mailbox.size() + mail.remote.size() >
      granted.size()) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const gw::fuzz::RelayFuzzDir& dir = Dir();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)gw::FindMessageEndMarker(in, 0);
  (void)gw::FindMessageEndMarker(in, size / 2);
  {
    // The DATA reader, fed the input in two pieces, ends the message where
    // the marker search of the whole text ends it, and keeps what precedes.
    std::string text(in);
    std::replace(text.begin(), text.end(), '\0', ' ');
    const size_t end = gw::FindMessageEndMarker(text, 0);
    gw::MailDataReader reader;
    const size_t split = size == 0 ? 0 : data[0] % (size + 1);
    const bool done = reader.Take(in.substr(0, split)) || reader.Take(in.substr(split));
    if (done != (end != std::string::npos)) abort();
    std::string got;
    if (done && !reader.dropped() && (!reader.ReadAll(got) || got != text.substr(0, end))) abort();
  }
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
        StoreAndCheck(session, message, message.size() > 2000);
        message.clear();
      } else {
        message.append(line).append("\n");
      }
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    (void)session.HandleLine(std::string(line));
    // A log-in that waits for the end of the delay of earlier refusals is
    // checked as it would be once the delay is over.
    if (session.login_wait().count() > 0) {
      gw::RelayRefusedLogins().Clear();
      (void)session.ResumeLogin();
    }
  }
  if (session.expect() == gw::SmtpSession::Expect::kData) StoreAndCheck(session, message, false);
  dir.Clear();
  return 0;
}
