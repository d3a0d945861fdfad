// The records of the SMS with a link still owed (SMSHANDOVER/*.sms) are
// written by the relay but sit on disk where anything may change them. Their
// reader must take any bytes; a record it accepts must read back as the
// same record with the new state after each mark the relay writes over its
// first bytes, come back whole when written anew within a record's size,
// and name a file two levels below the MMS-to-SMS store, its path made as
// the store's writer makes it ('\' read as '/', ".INI" added).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "relay/delivery/sms_handover.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

bool Same(const gw::SmsHandoverRecord& a, const gw::SmsHandoverRecord& b) {
  return a.state == b.state && a.tries == b.tries && a.link.sms_sender == b.link.sms_sender &&
         a.link.number == b.link.number && a.link.text == b.link.text &&
         a.link.short_name == b.link.short_name && a.link.subject == b.link.subject &&
         a.delivery.account == b.delivery.account && a.delivery.sender == b.delivery.sender &&
         a.delivery.source == b.delivery.source && a.delivery.message_id == b.delivery.message_id &&
         a.delivery.from_who == b.delivery.from_who &&
         a.delivery.from_email == b.delivery.from_email &&
         a.delivery.delivery_wish == b.delivery.delivery_wish && a.delivery.size == b.delivery.size;
}

// The bytes a mark writes: the record's first two lines as written.
std::string StateLinesOf(const gw::SmsHandoverRecord& r) {
  const std::string text = gw::FormatSmsHandoverRecord(r);
  const size_t first = text.find("\r\n");
  Check(first != std::string::npos);
  const size_t second = text.find("\r\n", first + 2);
  Check(second != std::string::npos);
  return text.substr(0, second + 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<gw::SmsHandoverRecord> r = gw::ParseSmsHandoverRecord(text);
  if (!r) return 0;

  for (gw::SmsHandoverState state : {gw::SmsHandoverState::kOwed, gw::SmsHandoverState::kSent,
                                     gw::SmsHandoverState::kBilling, gw::SmsHandoverState::kDone}) {
    for (unsigned tries : {0u, 1u, 4u, 5u}) {
      gw::SmsHandoverRecord marked = *r;
      marked.state = state;
      marked.tries = tries;
      const std::string lines = StateLinesOf(marked);
      Check(lines.size() <= text.size());
      const std::optional<gw::SmsHandoverRecord> back =
          gw::ParseSmsHandoverRecord(lines + std::string(text.substr(lines.size())));
      Check(back && Same(*back, marked));
    }
  }

  // Written anew it reads back whole, unless it grew past what a record
  // holds (percent-encoding triples raw bytes): the relay's writer makes no
  // such record.
  const std::string anew = gw::FormatSmsHandoverRecord(*r);
  if (anew.size() <= gw::kSmsHandoverRecordMax) {
    const std::optional<gw::SmsHandoverRecord> again = gw::ParseSmsHandoverRecord(anew);
    Check(again && Same(*again, *r));
  }

  std::string name = r->link.short_name + ".INI";
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  Check(name.find('\0') == std::string::npos);
  const std::filesystem::path store("/store");
  const std::filesystem::path file = (store / name).lexically_normal();
  Check(!file.filename().empty() && file.parent_path().parent_path().parent_path() == store);
  return 0;
}
