// Handing SMS to the gateway's web interface while someone waits: the SMS
// with a link of SMS-link recipients (sms_recipients.h), and the SMS a
// person's page asks for (password recovery, the user pages).
//
// The gateway may put off its answer for minutes (RelayGatewayUrlClient), so
// nobody waits for it longer than kSmsHandoverAnswerWait: the request goes on
// in a handover thread of its own, and the page or the phone is answered
// when the wait is over.
//
// An SMS with a link that a phone or an application was told is on its way
// (MmsDelivery::sms_handover_waited not set) is owed to its recipient until
// the gateway takes it. Before the caller is answered, each such SMS gets a
// record, written whole, synced and named (core/spool.h), and held by its
// writer from the start (when one cannot be made, none of the delivery's SMS
// goes and the caller is told the message could not be stored):
//   SMSHANDOVER/XXXXXXXX.sms   "State=" Owed, Sent or Done and "Tries=",
//                              then the SMS and what records it, one
//                              "key=value" a line, values percent-encoded
// Whoever sends the SMS holds its record (the spool's claim), so it goes
// out from one place at a time: the delivery's handover thread, or, for
// what that left owed (no handover thread free, the gateway's answer not
// yet in at a stop or a crash, a refusal), HandOverOwedSms, which runs at
// the relay's start and every minute in a thread of its own.
// Once the gateway took an SMS, the message's record in the MMS-to-SMS
// store is what says so: it is written first (WriteMmsSmsMessageInfo:
// whole or not at all, its data and its name synced), then the traffic line
// and the charge, then the handover record is removed, without a sync of
// its own. Before the store's record, the handover record is marked Bill,
// and that mark is synced beside the store's record (one wait for both):
// from the mark on, with the store's record whole, the traffic line and the
// charge may have gone. The state lines are rewritten in place while held:
//   Owed  the gateway has not taken the SMS, unless the store's record of
//         its message reads back whole. Tries counts the tries it refused
//         (one it did not answer, or a stop cut short, is not counted: the
//         SMS waits for a gateway that is away); after kSmsHandoverTries
//         refusals the SMS is given up, the operator told.
//   Bill  the gateway took the SMS; once the store's record is whole, the
//         traffic line and the charge may have gone.
//   Sent  (synced) the gateway took the SMS, and the store's record or the
//         Bill mark could not be written (a full disk): it is never sent
//         again, and neither the traffic line nor the charge went; every
//         pass tries to write them, marking it Bill first.
//   Done  (synced) the SMS is given up, or its record could not be removed
//         once all was written (someone read it): the next pass removes it.
// A record that cannot be read as one is set aside as XXXXXXXX.bad, the
// operator told.
// What a pass finds after a kill:
//   - Owed, the store's record not whole: the SMS goes once the relay runs
//     again; twice when the gateway took it and its answer was not noted
//     (the relay ended between the answer and the Bill mark, or the answer
//     broke off or came too late);
//   - Bill or Sent, the store's record not whole: the SMS never goes again;
//     the store's record is written, then the traffic line and the charge;
//   - Sent with the store's record whole: the traffic line and the charge
//     are written;
//   - Bill or Owed with the store's record whole: the traffic line and the
//     charge are not written again (neither may have gone, when the relay
//     ended before them; the charge may have reached the accounting, when
//     it ended during its round trip): the operator is told in the event
//     log that the charge is left in doubt, with the message id and the
//     account, and the record goes. A sender is never charged twice, nor
//     is a traffic line written twice;
//   - Done: removed.
// An SMS also goes twice when the caller, told that the message could not
// be stored after its records were made (the store's commit failed, the
// relay ended before its answer), sends the message again.
// After a power loss the same holds, for every step that a later one
// relies on was synced before it: the record before the answer, the Bill
// mark and the store's record before the traffic line, the Sent and Done
// marks. Not synced are the traffic line, the charge and the removal: the
// first two may be lost, and a removal undone brings its record back Bill
// with the store's record whole, so that the operator is told of a charge
// in doubt that went, never the SMS nor the charge again.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "relay/delivery/deliver_message.h"

namespace gw {

// How long a caller that is not a job of the relay's own waits for the
// gateway's answers: a phone's request is answered in the time a phone
// waits, a person's page in a person's, however long the gateway puts off
// its answer. At most kSmsHandoverThreadsMax handover threads run; beyond
// them an SMS with a link is left to HandOverOwedSms, and a page's request
// waits for the gateway itself no longer than kSmsHandoverAnswerWait.
inline constexpr std::chrono::seconds kSmsHandoverAnswerWait{20};
inline constexpr int kSmsHandoverThreadsMax = 100;
// Tries of an owed SMS the gateway does not take before it is given up.
inline constexpr unsigned kSmsHandoverTries = 5;

inline constexpr const char* kSmsHandoverDirectory = "SMSHANDOVER";
inline constexpr const char* kSmsHandoverExtension = "sms";
// Largest record read.
inline constexpr size_t kSmsHandoverRecordMax = 64 * 1024;

// One SMS with a link: where it goes, and the message it links to.
struct SmsLink {
  std::string sms_sender;  // the SMS's sender; "" for none
  std::string number;      // the normalised number it goes to
  std::string text;
  std::string short_name;  // "%02u/%02u/%s" in the MMS-to-SMS store
  std::string subject;     // of the message, for its record in the store
};

// What the SMS of one delivery share: what records each once handed over.
struct SmsLinkDelivery {
  std::string account;
  std::string sender;
  std::string source;
  std::string message_id;
  std::string from_who;  // the sender, else the account
  // The VASP account whose message it is, when not the account (a
  // conversion); not kept in a handover record, which only a delivery
  // under the VASP's own account makes.
  std::string submitter;
  bool from_email = false;
  bool delivery_wish = false;
  size_t size = 0;  // of the message
};

enum class SmsHandoverState { kOwed, kSent, kBilling, kDone };

// One record read back.
struct SmsHandoverRecord {
  SmsHandoverState state = SmsHandoverState::kOwed;
  unsigned tries = 0;
  SmsLink link;
  SmsLinkDelivery delivery;
};
std::string FormatSmsHandoverRecord(const SmsHandoverRecord& record);
// nullopt for a text that is no whole record (the state lines first, in
// the form a mark writes them, a number, a text and a short name of the
// store's form are needed; State and Tries further down are ignored).
std::optional<SmsHandoverRecord> ParseSmsHandoverRecord(std::string_view text);

// Hands the SMS of the delivery's SMS-link recipients to the gateway one
// after another, each one recorded once the gateway took it (its record in
// the MMS-to-SMS store, the traffic log, the charge). With
// sms_handover_waited the caller's thread does it and every SMS the gateway
// did not take is counted in sms_not_handed (the last reason in
// sms_failure); otherwise the records of the owed SMS are made first (when
// one cannot be, nothing is sent and store_failed is set) and the caller
// waits at most kSmsHandoverAnswerWait (refusals within it are counted, and
// stay owed).
void HandOverSmsLinks(MmsDelivery& delivery, const SmsLinkDelivery& shared,
                      std::vector<SmsLink> links);

// Takes up the records of SMS still owed that nobody holds, one after
// another, until the relay stops or the gateway does not answer one (no
// connection, no whole answer in time): the rest then wait for the next
// pass rather than each waiting as long.
void HandOverOwedSms();
// The directory of the records, with a final '/', created when missing.
std::string SmsHandoverDirectory();

// What came of a request to the gateway that a page waited for.
enum class GatewayRequestOutcome {
  kTaken,     // the gateway answered with success
  kNotTaken,  // it answered otherwise, or could not be reached (logged)
  kOnItsWay,  // no answer within kSmsHandoverAnswerWait; the request goes on
};
// Sends the URL of the gateway's web interface (SendGatewayUrl, a failure
// logged under log_name) from a handover thread, waiting for its answer at
// most kSmsHandoverAnswerWait; with none free, from the caller's thread,
// the whole exchange (the connection included) due within that time.
GatewayRequestOutcome SendGatewayUrlWithin(const std::string& url, std::string_view log_name);

}  // namespace gw
