// The status file beside every stored message: DataDir/YYYYMMDD/HH/XXXXXXXX.INI
// next to XXXXXXXX.MMS. It records who sent the message, whether the sender
// asked for a delivery report and, per recipient, whether the message has been
// fetched, which MMS version the recipient's phone speaks and how its
// notification went out, so that notifications can be sent again:
//
//   [Message]                Sender, Subject, DeliveryNotification (Yes/No),
//                            OriginalMessageID (only when not empty),
//                            SubmitUser (the VASP account that submitted
//                            the message; only for VASPs' messages)
//   [Recipient Status]       <recipient>=Pending, later Delivered
//   [Recipient MMS Version]  <recipient>=1.0 .. 1.3
//   [NotifyPDU]              <recipient>=hexadecimal notification push
//   [NotifyID]               <recipient>=its concatenation reference
//   [NotifySubmitUser]       <recipient>=the submitting VASP account
//   [Retry]                  LastRetry (YYYYMMDDhhmmss), RetryCount
//   [UndeliveredScan]        Scanned=Yes once housekeeping is done with it
//
// A recipient's key is its address without the "/TYPE=" routing suffix
// (MessageStatusKey), so that every writer and reader meets on the same key
// and no key can hold '='. Messages kept for SMS recipients in the MMS-to-SMS
// store have a variant with one recipient: [Message] Sender, Recipient,
// Status, Subject, OriginalMessageID, SubmitUser (as above),
// DeliveryNotification.
//
// Every write is one atomic rewrite of the file (temporary file and rename
// under the directory's lock), so a crash leaves the old or the new file.
// While a MessageStatusBatch lives on a thread, the thread's writes are kept
// in memory and each file is rewritten once for all of them. Line
// breaks in values are turned into blanks. Message paths are relative to the
// store ("YYYYMMDD/HH/XXXXXXXX", with or without ".MMS" or ".wml"); a path
// that would lead outside the store is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/profile.h"

namespace gw {

// Most characters of an address read back from a status file.
inline constexpr size_t kStatusAddressMax = 249;
// The version written for the bytes 0x90 .. 0x93.
inline constexpr uint8_t kMmsVersion10 = 0x90;
inline constexpr uint8_t kMmsVersion13 = 0x93;

// What the relay's delivery code provides to this file and to housekeeping;
// installed at start-up (SetRelayDeliveryServices). Left empty: nothing is
// accounted, everything is allowed, addresses stay as they are, and nothing
// is delivered.
struct RelayDeliveryServices {
  // Records an accounting event (type, originator, recipient, message
  // reference, size, VASP route).
  std::function<void(std::string_view type, std::string_view from, std::string_view to,
                     std::string_view reference, uint64_t size, std::string_view route)>
      accounting_event;
  // Whether the event (type, originator, recipient, size) may happen.
  std::function<bool(std::string_view type, std::string_view from, std::string_view to,
                     uint64_t size)>
      pre_authorize;
  // Appends the route type ("/TYPE=PLMN", "/TYPE=VASP:route", ...) to the
  // address a report goes to; e-mail addresses stay as they are. submitter:
  // the VASP account ("VASP:name") that submitted the reported message, or
  // empty: a VASP's report goes by the route that takes its reports,
  // whatever the address. false: the report goes nowhere (a VASP account
  // without a route for its reports).
  std::function<bool(std::string& address, std::string_view submitter)> route_recipient;
  // Whether the account is within its quota (nothing counted).
  std::function<bool(std::string_view account)> within_quota;
  // Delivers a stored PDU to one recipient (address with its "/TYPE="
  // suffix) under a new id and store path.
  struct Delivery {
    std::string recipient;
    std::string account;
    std::string sender;
    uint32_t message_id = 0;
    std::string message_path;
    std::string original_message_id;
    std::string_view pdu;
    // The VASP account that submitted the stored message (its SubmitUser),
    // or empty: a VASP's reports stay the VASP's.
    std::string submitter;
  };
  // false: not delivered, failure (when given) saying why, if known.
  std::function<bool(const Delivery& delivery, std::string* failure)> deliver;
};
void SetRelayDeliveryServices(RelayDeliveryServices services);
const RelayDeliveryServices& DeliveryServices();

// While one lives on a thread, the thread's writes to status files are kept
// in memory and each file is written once with all of them: at
// FlushMessageStatus, which the delivery calls before a notification leaves
// (so that the file lists a recipient before the phone can ask for it), and
// when the outermost batch ends. Each file so written is made durable with
// the thread's QueueFileCommitBatch (CommitNewFile), or at once without one.
// A read of a file with writes pending writes them first.
class MessageStatusBatch {
 public:
  // new_message_path: the store path of a message stored just now, whose
  // status file is new: its name is used as written, without looking in the
  // directory for another spelling of it.
  explicit MessageStatusBatch(std::string_view new_message_path = {});
  ~MessageStatusBatch();
  MessageStatusBatch(const MessageStatusBatch&) = delete;
  MessageStatusBatch& operator=(const MessageStatusBatch&) = delete;
};
// Writes what the thread's batch holds; nothing without a batch.
void FlushMessageStatus();

// Changes keys of a status file that may be there already (value nullopt
// deletes the key), outside a MessageStatusBatch: the file is rewritten under
// a hidden name, its data synced, and only then renamed over the old one, so
// that after a power loss the name leads to the old file or to the new one,
// whole. The rename itself is not synced (a change may be lost, never the
// file). False, logged, with the old file as it was, when the new one cannot
// be written or synced.
bool WriteMessageStatusValues(const std::string& path,
                              const std::vector<platform::ProfileEdit>& edits);
bool WriteMessageStatusValue(const std::string& path, std::string_view section,
                             std::string_view key, std::optional<std::string_view> value);

// The key of a recipient: the address up to "/TYPE=" (without regard to case).
std::string MessageStatusKey(std::string_view recipient);
// A file of the store named by its path relative to data_dir: each piece of
// the path is the existing entry whose name it matches without regard to
// case (the store writes ".MMS" and ".INI" where notifications and requests
// say ".mms"), else the piece as given.
std::string StoredFilePath(const std::string& data_dir, std::string_view relative);
// The status file of a stored message in data_dir (ending in '/'): the path
// without a leading '/' or '\' and without ".MMS" or ".wml", plus ".INI",
// found as StoredFilePath finds it.
// nullopt for a path that holds ".." or a NUL, or is empty.
std::optional<std::string> MessageStatusPathIn(const std::string& data_dir,
                                               std::string_view message_path);
// The same in the relay's data directory.
std::optional<std::string> MessageStatusPath(std::string_view message_path);

// Records the message when it is stored: Sender (cut at "/TYPE="), Subject,
// DeliveryNotification, when not empty OriginalMessageID and, for a VASP
// account (a submitter beginning "VASP:"), SubmitUser: the reports on the
// message are the VASP's, whatever its sender address.
void WriteMessageInfo(std::string_view message_path, std::string_view sender,
                      std::string_view subject, std::string_view original_message_id,
                      bool delivery_report, std::string_view submitter = {});
// Who a stored message came from, as its status file says, for a report on
// it: its Sender, the VASP account that submitted it (SubmitUser; empty for
// anyone else, and for files written before it was recorded) and its
// recipient when the file lists exactly one. nullopt without a file.
struct StoredMessageOrigin {
  std::string sender;
  std::string submitter;
  std::string only_recipient;
};
std::optional<StoredMessageOrigin> ReadMessageOrigin(std::string_view message_path);
// Marks the recipient Pending; for 0x90 .. 0x93 records "1.0" .. "1.3" as its
// version (other bytes record none).
void SetRecipientPending(std::string_view message_path, std::string_view recipient,
                         uint8_t version);
// Records how the recipient's notification went out as SMS through the
// gateway: the hexadecimal push, its concatenation reference and, for VASP
// accounts (a submit user beginning "VASP:"), the submitting account.
void WriteNotifyInfo(std::string_view message_path, std::string_view recipient,
                     std::string_view pdu_hex, uint8_t reference, std::string_view submit_user);
// 0x90 .. 0x93 for "1.0" .. "1.3" (any case); 0x90 without a file or entry;
// the relay's DefaultMMSVersion for any other text.
uint8_t GetRecipientMMSVersion(std::string_view message_path, std::string_view recipient);

// Called when a phone has fetched the message. A recipient listed as Pending
// becomes Delivered (at most once, however many fetch at the same moment):
// "MMSRetrieve" is accounted with the sender, and a delivery report goes to
// the sender when it asked for one, EnableDeliveryNotification is on and the
// pre-authorisation allows it ("MMSDeliveryReport" accounted); the report
// on a VASP's message goes by the VASP's report route. A recipient
// not listed (or no status file) accounts "MMSRetrieve" with an empty
// sender; one already Delivered changes nothing. sender receives the
// message's sender when the recipient is listed.
void MarkRecipientDelivered(std::string_view message_path, std::string_view recipient,
                            std::string& sender);

// The MMS-to-SMS variant (path relative to that store, ".INI" appended),
// whose directory must exist: every key in one write, the file made whole
// and durable (its data and its name synced) before this returns true.
// False (logged, errno set) when it could not be written or synced; the
// file is then as it was, or, with a failed sync only, whole but perhaps
// not durable. submitter: as for WriteMessageInfo (SubmitUser for a VASP
// account, whose reports then go by its report route whatever the sender
// address). sync_beside: a file the caller changed in place just before,
// whose data is synced beside the file's name (one wait for both); its
// failed sync fails the write too.
bool WriteMmsSmsMessageInfo(std::string_view message_path, std::string_view sender,
                            std::string_view recipient, std::string_view subject,
                            std::string_view original_message_id, bool delivery_report,
                            std::string_view submitter = {}, int sync_beside = -1);
// Whether the MMS-to-SMS variant reads back whole: its last key,
// DeliveryNotification (whatever a message id reads back as), is there.
bool MmsSmsMessageInfoIsWhole(std::string_view message_path);
// The MMS-to-SMS variant's MarkRecipientDelivered: its one recipient's fetch
// marks it Delivered once, accounts "MMSRetrieve" and reports as that does
// (by the VASP's report route for a file naming SubmitUser); recipient and
// sender receive what the file names.
void MarkMmsSmsDelivered(std::string_view message_path, std::string& recipient,
                         std::string& sender);

// Queues a recipient's text reply as a mail to the message's sender: needs
// the status file, the recipient's entry and a sender, the sender within its
// quota and the "MMSEMail" pre-authorisation. True when queued.
bool SendEMailReply(std::string_view message_path, std::string_view recipient,
                    std::string_view text);

}  // namespace gw
