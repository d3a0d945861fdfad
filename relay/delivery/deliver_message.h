// The relay's delivery engine: every road into the relay (MM1 and EAIF
// posts, MM7, received mail, the relay's own resend jobs) ends in
// DeliverMMSMessage with one binary MMS and its recipient entries.
//
// Recipient entry: an optional prefix (without regard to case) "TO: ",
// "CC: ", "BCC: ", "D-TO: " or "D-CC: " (blanks after it skipped), the
// address, and an optional routed-form suffix "/TYPE=<class>" (see
// relay_routing.h). "D-" entries are listed only: they stay in the list (and
// in headers built from it) but are never classified, counted or delivered.
// DeliverMMSMessage may rewrite an entry or empty it; the caller's vector
// keeps the result.
//
// Extra parameter list: "key=value" texts (keys without regard to case).
//
// One call, in order: the routing of the submitting VASP account
// (VASPIN/<name>/VASP.INI [VASP] MMSRouting), the message-type check, the
// classification of every entry, then the classes that occur: SMS, WAP push,
// reports or store-and-notify for phones, the outbound route queue, e-mail.
// The class steps owned by other files are reached through
// DeliveryClassHandlers, installed at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/core/relay_user_lookup.h"

namespace gw {

struct RelaySmsDetails;

// ---- Recipient entries ----

enum class RecipientField { kTo, kCc, kBcc };

struct RecipientEntryParts {
  std::string_view prefix;   // the prefix as written with the blanks after it; "" when none
  std::string_view address;  // the rest: the address with its "/TYPE=" suffix
  RecipientField field = RecipientField::kTo;  // no prefix counts as To
  bool listed_only = false;                    // "D-TO: " or "D-CC: "
};
RecipientEntryParts SplitRecipientEntry(std::string_view entry);

// The class an entry's "/TYPE=" word gives.
enum class RecipientClass {
  kIgnored,  // empty entry, or listed only
  kPhone,    // PLMN
  kWapPush,  // WAPP[:template]
  kSms,      // SMS (SMS::route)
  kRoute,    // VASP:route[:route...]
  kEmail,    // no "/TYPE=" and an '@'
  kDenied,   // DENY
  kInvalid,  // any other word, or no "/TYPE=" and no '@'
};
// By the routed form alone (no routing table): an address with '@' and no
// suffix is kEmail.
RecipientClass ClassifyRecipientAddress(std::string_view address);

using ExtraParameters = std::vector<std::string>;
// The value of the last "key=" entry (key without regard to case); nullopt
// when there is none or the list is null.
std::optional<std::string_view> FindExtraParameter(const ExtraParameters* params,
                                                   std::string_view key);

enum class ReportKind { kNone, kDeliveryReport, kReadReport };

// One message on its way through DeliverMMSMessage: the caller's arguments
// and the state of the call. The views stay valid for the call.
struct MmsDelivery {
  std::vector<std::string>* recipients = nullptr;  // the entries (in/out)
  std::string_view account;         // relay user, "VASP:name", "SMS:name", "internalsys-..." or ""
  std::string_view sender;          // phone number with "/TYPE=PLMN", address, or ""
  std::string_view sender_display;  // display name for pages
  std::string_view source;          // client IP address or "IMSI=..." (logs)
  std::string_view submitted_by;    // SubmittedBy of the SMS queue files
  uint32_t message_number = 0;      // names queue and mail files ("%08X")
  std::string_view store_path;      // YYYYMMDD/HH/XXXXXXXX, no extension
  std::string_view message_id;      // the message's Message-ID
  bool from_email = false;          // quotas and accounting go by recipient
  std::span<const uint8_t> pdu;     // the binary MMS
  const ExtraParameters* extra = nullptr;
  std::string_view sender_override;  // for outbound routing and SMS Sender; "" = none
  // The request's look-up of relay users (relay_user_lookup.h): the records
  // its earlier steps found serve the notifications and the charge; null
  // where the caller has none.
  RelayUserLookup* users = nullptr;
  // The caller waits for the gateway's answers to the SMS of SMS-link
  // recipients however long the gateway takes (a job of the relay's own,
  // which needs to know whether each was handed over). Otherwise (a phone or
  // an application waiting for its answer) each SMS is owed to its recipient
  // on a record made before the caller is answered, and waited for at most
  // kSmsHandoverAnswerWait (sms_handover.h); those not answered by then are
  // handed over, and recorded, when the gateway answers (or by the pass of
  // the owed SMS), and not counted in sms_not_handed.
  bool sms_handover_waited = false;
  // The size logged and charged while pdu is empty (a delivery recorded
  // after its call, from its record).
  size_t recorded_size = 0;
  // The VASP account whose message is delivered again under another
  // account (a conversion to an SMS with a link), or "": the reports of
  // the SMS-link recipients' fetches go by that VASP's report route.
  std::string_view report_submitter;

  // State of the call.
  bool has_phone = false;
  bool has_email = false;
  bool has_wap_push = false;
  bool has_sms = false;
  bool has_route = false;
  ReportKind report = ReportKind::kNone;
  bool error = false;
  bool store_failed = false;  // the message file, the mail file or an SMS record could not be made
  int sms_not_handed = 0;     // SMS-link recipients whose SMS the gateway did not take
  std::string sms_failure;    // why the last of them was not taken
  int recipient_count = 0;    // entries that are not listed only
  std::string host_name;      // HostName, or [HostNameSenderOverride] of the sender
  std::string wap_template;   // from the first "/TYPE=WAPP:<template>" entry
  bool wap_url_only = false;  // MMWAPURLOnly
  std::string mms_routing;    // MMSRouting of a VASP account

  // The size logged and charged: the PDU's, else recorded_size.
  size_t RecordedSize() const { return pdu.empty() ? recorded_size : pdu.size(); }

  // The sender used for routing and SMS notifications: the override when set.
  std::string_view RoutingSender() const {
    return sender_override.empty() ? sender : sender_override;
  }
};

// The class steps that live in other files. A handler left empty skips its
// class. email returns false when the mail file could not be made.
struct DeliveryClassHandlers {
  std::function<void(MmsDelivery&)> sms;              // SMS recipients
  std::function<void(MmsDelivery&)> wap_push;         // WAP-push recipients
  std::function<void(MmsDelivery&)> delivery_report;  // report to the phones, not stored
  std::function<void(MmsDelivery&)> read_report;      // stored as a new message, notified
  std::function<void(MmsDelivery&)> route_queue;      // outbound route queue entry
  std::function<bool(MmsDelivery&)> email;            // mail file
};
void SetDeliveryClassHandlers(DeliveryClassHandlers handlers);
const DeliveryClassHandlers& GetDeliveryClassHandlers();

struct RelayDeliveryServices;
// What the relay core's status file and housekeeping need of the delivery
// engine (relay/core/message_status.h): accounting events, pre-authorisation,
// routing of one address, the quota check and delivery of a stored PDU to one
// recipient. Installed at start-up with SetRelayDeliveryServices.
RelayDeliveryServices MakeRelayDeliveryServices();

// ---- The engine ----

// 1 when the message was accepted; 0 for a missing or invalid message type,
// a rejected recipient (error_text, when given, gets "Unsupported
// Recipient: %s" or "Invalid Recipient: %s"), no deliverable recipient, or
// when the message file or the mail file could not be made. SMS-link
// recipients whose SMS the gateway did not take are counted in
// sms_not_handed.
int DeliverMMSMessage(MmsDelivery& delivery, std::string* error_text = nullptr);
// The same with the sixteen arguments in their order.
int DeliverMMSMessage(std::vector<std::string>& recipients, std::string_view account,
                      std::string_view sender, std::string_view sender_display,
                      std::string_view source, std::string_view submitted_by,
                      uint32_t message_number, std::string_view store_path,
                      std::string_view message_id, bool from_email, std::span<const uint8_t> pdu,
                      const ExtraParameters* extra, std::string* error_text,
                      std::string_view sender_override);

// ---- Per-recipient bookkeeping (every class, after one recipient) ----

// The traffic-log line: log type ("MMSIN", "MMSIN-DeliveryReport"), source,
// account (or sender), recipient, path field, file field, PDU length.
void WriteDeliveryLog(const MmsDelivery& delivery, std::string_view log_type,
                      std::string_view recipient, std::string_view path_field,
                      std::string_view file_field);
// The charge by the kind of submission ("SMS:" accounts: SMS log line (with
// sms details when given), SMS accounting event, one credit, one message;
// other accounts except "internalsys-...": one message and "MMSSend", or
// accounting_type when not empty; from e-mail: one message for the
// recipient and "MMSEMail"). Results unchecked.
void ChargeDelivery(const MmsDelivery& delivery, std::string_view recipient,
                    std::string_view path_field, const RelaySmsDetails* sms = nullptr,
                    std::string_view accounting_type = {});
// Both of the above.
void RecordRecipientDelivery(const MmsDelivery& delivery, std::string_view log_type,
                             std::string_view recipient, std::string_view path_field,
                             std::string_view file_field, const RelaySmsDetails* sms = nullptr,
                             std::string_view accounting_type = {});

// ---- Recipient routines ----

// Looks the address (cut at "/TYPE=") up in [ShortCode]; when a value is
// set, address becomes it (without the suffix) and the result is true.
bool ApplyShortCode(std::string& address);
// Whether the home country code is set and the number is "+" and that code...
bool IsHomeCountryNumber(std::string_view number);
// ...in which case the local prefix replaces "+" and the code.
std::string ConvertToLocalNumber(std::string_view number);
// Runs [GORVAN] ReceiveMMSCallback (URL or command line) for a header file
// written into MMS-IN; "@@Filename@@" becomes the file name.
void ExecReceiveMMSCallback(const std::string& header_path);

// The MM4 delivery report written for one recipient when a message is handed
// to the gateway's MMS-IN directory (the whole file).
std::string FormatMmsInDeliveryReport(std::string_view sender, std::string_view recipient,
                                      std::string_view message_id, std::string_view domain,
                                      std::string_view system_user);

}  // namespace gw
