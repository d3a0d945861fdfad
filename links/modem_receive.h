// The AT dialogue with an open GSM modem and what the modem hands in.
//
// ModemChannel writes commands and reads replies with bounded buffers and
// time-outs; every reply it reads may carry indications of messages that the
// modem pushes in between (+CMT: a message, +CDS: a status report), and those
// are handed to the receive side at once. ModemReceiveMessages polls the
// modem's message storage: it lists the unread messages, hands each one over
// and deletes it once it is stored. One the gateway could not store, or that
// the modem listed cut short, stays in the modem's storage, which has marked
// it read: the received messages read already are listed too, so that it is
// taken on a later pass (and logged to SMSIN once, however often it is
// tried). A modem that leaves it unread lists it as unread again: the same
// entry is the same message, tried as seldom and logged once all the same.
// A deletion the modem leaves unanswered is checked at once in a listing of
// the whole storage: a message the modem puts at the freed index is stored,
// however like the one before it. The modem's own notice of a new message
// at that index (+CMTI) says as much, whenever it comes.
//
// A received message is written to the SMSIN log and stored with
// WriteInboundMessage. A status report becomes a delivery receipt for the
// message the gateway sent earlier, found through the message reference that
// RecordModemMessageReference stored when the modem accepted it.
//
// Keys read here: the link's ReceiveTo and AlphaSenderAddressBug ("Modem - "
// section), [GORVAN] ModemSendDelay, OldModemHandler,
// DisableInvalidStatusReportCheck and OldModemReceiptFormat (start-up
// settings).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/serial/serial_port.h"

namespace gw {

// Reply buffers: the initialisation, the configured commands, the listings.
inline constexpr size_t kModemReplyMax = 8192;
inline constexpr size_t kModemCommandReplyMax = 2048;
inline constexpr size_t kModemListingMax = 65536;
// What is kept of a text-mode indication and of a text-mode listing entry.
inline constexpr size_t kIndicationSenderMax = 49;
inline constexpr size_t kIndicationBodyMax = 499;
inline constexpr size_t kListingSenderMax = 512;
inline constexpr size_t kListingBodyMax = 1023;
inline constexpr size_t kListingTimeMax = 40;
// Longest wait for a write to leave.
inline constexpr int kModemWriteTimeoutMs = 60000;

// A reply that holds LF "OK" or CR "OK".
bool IsModemReplyOK(std::string_view reply);
// Whether a storage listing has ended: after the header line of its last
// entry (or from its start) comes a whole line, ended by CR or LF, that is a
// final result ("OK", "ERROR", "+CMS ERROR: ...", "+CME ERROR: ..."). Lines
// the modem sends after it (a new-message indication, a signal or network
// report) are no part of the listing.
bool IsModemListingEnded(std::string_view listing);
// A reply that ends a read: LF/CR "OK", "ERROR" anywhere (also +CMS ERROR and
// +CME ERROR), or with prompt a '>' that begins a line (the "> " prompt for
// a message body). The indications in it (their lines and body lines) are
// no part of the reply: a body that holds "OK", "ERROR" or a '>' ends
// nothing.
bool IsFinalModemReply(std::string_view reply, bool prompt);
// Offset of the first "+CMT:" or "+CDS:" (any case); npos when none.
size_t FindUnsolicitedMessage(std::string_view text);
// The text without the indications in it: each "+CMT:"/"+CDS:" line with
// the line of its body or PDU; a text-mode status report ("+CDS:" and its
// fields) is its one line.
std::string WithoutIndications(std::string_view text);
// The text without its unsolicited result codes (below) and indications,
// each with its line break: what is left of a command's reply.
std::string WithoutUnsolicited(std::string_view text);
// Whether the text holds nothing but unsolicited result codes (new-message
// and status-report notices, indications, network, signal and traffic
// reports, ring) and line breaks: no part of a command's reply.
bool IsOnlyUnsolicited(std::string_view text);
// True when the text is safe inside the double quotes of an AT command: not
// empty, no control byte, no double quote, no ';' and no byte above 0x7E.
bool IsSafeAtArgument(std::string_view text);

// One indication found in a reply.
struct ModemIndication {
  bool text_mode = false;  // "+CMT: sender,,time..." with the body on the next line
  // Text mode: a status report, "+CDS: <fo>,<mr>,..." on one line, its
  // fields in body.
  bool report = false;
  std::string sender;      // text mode
  std::string body;        // text mode: the body line; PDU mode: the PDU line
  bool decodable = true;   // PDU mode: the next line begins with a hex digit
  int length = -1;         // PDU mode: the TPDU length its line gives; -1 when none
};
std::vector<ModemIndication> ParseIndications(std::string_view text);

// One entry of a storage listing (+CMGL:).
struct ModemListingEntry {
  unsigned index = 0;
  // Text mode: a status report, "+CMGL: <index>,<stat>,<fo>,<mr>,..." with
  // no body; its fields from <fo> on in body.
  bool report = false;
  std::string sender;     // text mode
  // Text mode: the service centre's time stamp of a message (the field after
  // the sender's name), without its quotes; empty when the modem lists none.
  std::string time;
  std::string body;       // text mode: the body; PDU mode: the PDU line
  bool decodable = true;  // PDU mode: the PDU line begins with a hex digit
  int length = -1;        // PDU mode: the TPDU length its header gives; -1 when none
};
// A text-mode body ends before the next entry, a result, or a line the
// modem sends unasked between entries (an unsolicited result code such as
// +CDSI: or RING, an indication).
std::vector<ModemListingEntry> ParseModemListing(std::string_view listing, bool text_mode);

// Whether a PDU line was damaged on its way from the modem, rather than
// holding a PDU the gateway cannot read: fewer octets than the TPDU length
// its header gives (tpdu_length; -1 when there is none) and the
// service-centre part before it, an odd number of digits, or a character
// that is no hexadecimal digit. A line of exactly tpdu_length octets is
// whole: a TPDU without its service-centre part.
bool IsPduLineCutShort(std::string_view pdu_line, int tpdu_length);

// The message reference in a "+CMGS: <mr>" answer; -1 when there is none or
// it is 0 or above 255.
int ParseCmgsReference(std::string_view reply);

// The key under which a sent message's reference is stored: the reference
// as two upper-case hex digits, '-', the last 8 characters of the recipient.
std::string ModemReferenceKey(uint8_t reference, std::string_view recipient);

// Stores the reference of an accepted message (from the modem's answer)
// against the gateway's message id (the queue-file name up to its first
// '.'). True when stored.
bool RecordModemMessageReference(std::string_view link_name, std::string_view reply,
                                 std::string_view queue_file_name, std::string_view submit_user,
                                 std::string_view sender, std::string_view recipient);

// Finds a sent message from its status report: by the time-stamp key first,
// then by the reference. sender is in/out (the sender of the sent message).
bool LookupModemMessageReference(std::string_view link_name, std::string_view timestamp_key,
                                 uint8_t reference, std::string_view recipient,
                                 std::string& message_id, std::string& account,
                                 std::string& sender);

// Where the messages of one modem link go.
struct ModemReceiveContext {
  std::string link_name;
  std::string phone_number;
  bool acknowledge = false;  // acknowledge each indication with AT+CNMA
  bool text_mode = false;
  int64_t last_received = 0;  // seconds (monotonic) of the last received message
  // Both records below keep what the listing held under the entry (its
  // sender, time stamp and body, or its PDU line, which holds the time stamp
  // too): an entry listed with the same is the message the record is about
  // (some modems leave what they list unread), with other content a new
  // message under that index.
  //
  // Entries of the message storage (storage name, index) that were stored
  // but whose deletion the modem did not confirm: listed again with the same
  // content, they are deleted, not stored a second time. A deletion left
  // unanswered (neither OK nor an error) is checked at once with a listing of
  // the whole storage: an entry gone, or holding another message, drops its
  // record, so that what the modem puts at the freed index later, the same
  // text from the same sender too, is stored. A message is never deleted
  // from the modem unstored. The modem's +CMTI for an entry's index, from
  // the moment its deletion is asked, drops the record too: the modem has
  // put a new message there (one it lists with the very text, sender and
  // time stamp of the message before it is stored all the same).
  std::map<std::pair<std::string, unsigned>, std::string> stored_undeleted;
  // The entry whose deletion is being asked, and whether the modem's +CMTI
  // for its index has come since the command was written.
  std::optional<std::pair<std::string, unsigned>> deleting;
  bool deletion_announced = false;
  // Entries that could not be taken yet (not stored, or listed cut short):
  // taken again once in a while, not at every poll.
  struct NotTaken {
    int64_t tried = 0;            // seconds (monotonic) of the last try
    bool traffic_logged = false;  // its SMSIN line is written
    std::string listed;           // what the listing held
  };
  std::map<std::pair<std::string, unsigned>, NotTaken> not_stored;
};

// What became of a PDU handed to DecodeModemPDU.
struct PduOutcome {
  // False when what was handed over could not be stored, or the PDU was
  // cut short.
  bool stored = true;
  // The PDU did not decode and was damaged on its way (IsPduLineCutShort),
  // and the modem hands it again: nothing was handed over or logged to SMSIN.
  bool cut_short = false;
};

// How a received PDU is taken.
struct PduTake {
  // The TPDU length the PDU's header gave; -1 when none.
  int tpdu_length = -1;
  // The modem hands the PDU again when it is not taken (an entry of its
  // storage, an indication that waits for its acknowledgement): one cut
  // short is left to it instead of being logged as unknown.
  bool again = false;
  // Whether the SMSIN line is written: not again for a message tried before.
  bool traffic_line = true;
};

// Hands over one received PDU: an SMS-DELIVER as a message, a status report
// as a receipt. True when a message was handed over (and the clock set).
bool DecodeModemPDU(ModemReceiveContext& context, std::string_view pdu_text,
                    PduOutcome* outcome = nullptr, const PduTake& take = {});
// Hands over a status report received in text mode, its fields from <fo>
// on (ParseTextModeStatusReport), as the receipt of the message sent: found
// and written as a status report in PDU mode is. Whether it is stored
// (also true for fields that are no report: they are logged as unknown).
bool TakeTextModeStatusReport(ModemReceiveContext& context, std::string_view fields,
                              bool traffic_line = true);
// Hands over a message received in text mode; whether it is stored.
bool TakeTextModeMessage(ModemReceiveContext& context, std::string_view sender,
                         std::string_view body, bool traffic_line = true);

// The open modem.
class ModemChannel {
 public:
  ModemChannel(platform::SerialPort& port, ModemReceiveContext& context,
               const std::atomic<bool>* stop);

  // Writes the text as it is (callers add CR, or Ctrl-Z after a body), after
  // ModemSendDelay. False when it cannot be written in time.
  bool Write(std::string_view text);
  // Reads a reply of at most max bytes for up to seconds and hands over the
  // indications in it (read on for a few seconds at most while the last of
  // them is still coming).
  // The bytes of the reply proper; 0 when nothing came. With prompt, a '>'
  // ends the reply too.
  size_t Receive(std::string& reply, size_t max, int seconds, bool prompt = false);

  // Replies of a command.
  enum class Outcome { kNotWritten, kNoReply, kOk, kNotOk };
  // Writes the text followed by CR and reads its reply.
  Outcome Command(std::string_view text, std::string& reply, int seconds = 30,
                  size_t max = kModemReplyMax);

  // Reads on after a reply cut at its buffer's end: appends what comes, up
  // to max bytes in all, until a final result or for up to seconds, and hands
  // over the indications in it. The bytes added.
  size_t ReadOn(std::string& text, size_t max, int seconds);

  ModemReceiveContext& context() { return context_; }

  // While a message is being sent, from its AT+CMGS to the final result,
  // the modem takes no command (what is written after the prompt is the
  // body, and a character written while the command runs may abort it): an
  // indication that arrives meanwhile is handed over at once, and its
  // acknowledgement (AT+CNMA) is written when the holder ends.
  class AcknowledgementsHeld {
   public:
    explicit AcknowledgementsHeld(ModemChannel& channel);
    ~AcknowledgementsHeld();
    AcknowledgementsHeld(const AcknowledgementsHeld&) = delete;
    AcknowledgementsHeld& operator=(const AcknowledgementsHeld&) = delete;

   private:
    ModemChannel& channel_;
  };

 private:
  size_t ReadUntilFinal(std::string& text, size_t max, bool prompt, int seconds);
  size_t ReadUntilFinalAppending(std::string& text, size_t max, bool prompt, int seconds);
  size_t ReadOnce(std::string& text, size_t max, int seconds);
  // A read ends at its reply's final result, and a line the modem began
  // after it (a notice cut by the read's end) is no part of that reply:
  // it is taken out of the text and begins the next read, on every read
  // path, so that it is read whole there. A line of the reply itself, or of
  // an indication still coming, stays in the text.
  void CarryUnfinishedLine(std::string& text, bool prompt);
  // Appends the line carried over from the last read (within max).
  void TakeCarriedLine(std::string& text, size_t max);
  // After a read that began with carried bytes of a carried line: its size
  // when more came; else 0, and the line is carried on (out of the text).
  size_t KeepCarriedIfNothingCame(std::string& text, size_t carried);
  void HandOver(std::string_view text);
  // Takes note of the modem's notices of messages it has stored (+CMTI
  // lines) among the whole lines of what was read, indications and their
  // bodies aside: an entry stored but not known to be deleted whose index a
  // notice names holds a new message.
  void NoteStoredNotices(std::string_view text);
  void TakeIndications(std::deque<ModemIndication> work);
  // Writes AT+CNMA and reads its answer; the indications in it join more.
  void Acknowledge(std::deque<ModemIndication>& more);
  void ReleaseAcknowledgements();

  platform::SerialPort& port_;
  ModemReceiveContext& context_;
  const std::atomic<bool>* stop_;
  std::string carried_line_;
  bool hold_acknowledgements_ = false;
  size_t held_acknowledgements_ = 0;
};

// Lists, hands over and deletes the received messages in the modem's
// storage, unread and read. False when the modem answered a listing of the
// unread ones or a deletion with an error.
bool ModemReceiveMessages(ModemChannel& channel);

}  // namespace gw
