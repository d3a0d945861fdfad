#include "relay/delivery/sms_handover.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "core/alerts.h"
#include "core/connection_server.h"
#include "core/crash_point.h"
#include "core/file_lines.h"
#include "core/gateway_settings.h"
#include "core/group_commit.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/thread_start.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/share_file.h"
#include "relay/core/message_status.h"
#include "relay/core/mms_sms_store.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_utils.h"
#include "relay/delivery/relay_signup.h"
#include "relay/delivery/sms_recipients.h"
#include "web/request_params.h"

namespace gw {
namespace {

constexpr const char* kLogName = "HandOverSms";

// Handover threads running.
std::atomic<int>& HandoverThreads() {
  static std::atomic<int> count{0};
  return count;
}

// Runs body in a handover thread of its own; false when kSmsHandoverThreadsMax
// run already or no thread could be made (body then does not run).
bool StartHandoverThread(std::function<void()> body) {
  if (HandoverThreads().fetch_add(1) >= kSmsHandoverThreadsMax) {
    HandoverThreads().fetch_sub(1);
    return false;
  }
  const bool started = StartGatewayThread([body = std::move(body)] {
    body();
    HandoverThreads().fetch_sub(1);
  });
  if (!started) HandoverThreads().fetch_sub(1);
  return started;
}

// Waits until done is set or kSmsHandoverAnswerWait has passed; whether it
// was set. The wait is one on another server (the gateway): the port's
// worker serves others meanwhile; without room for it there is no wait, and
// the request goes on as one the gateway has not answered yet.
bool WaitAnswered(std::unique_lock<std::mutex>& lock, std::condition_variable& finished,
                  const bool& done) {
  const WaitingOnOtherServer waiting;
  if (!waiting.allowed()) return done;
  const int64_t until =
      platform::MonotonicMs() + std::chrono::milliseconds(kSmsHandoverAnswerWait).count();
  while (!done && platform::MonotonicMs() < until) {
    finished.wait_for(lock, std::chrono::milliseconds(100));
  }
  return done;
}

// ---- Records ----

// The first two lines, the same length in every state, so that a record is
// marked by writing them over.
constexpr size_t kStateLinesSize = 21;  // "State=Owed\r\nTries=0\r\n"
static_assert(kSmsHandoverTries < 10, "the tries are one digit of the state lines");
std::string StateLines(SmsHandoverState state, unsigned tries) {
  const char* word = state == SmsHandoverState::kOwed      ? "Owed"
                     : state == SmsHandoverState::kSent    ? "Sent"
                     : state == SmsHandoverState::kBilling ? "Bill"
                                                           : "Done";
  return StringPrintf("State=%s\r\nTries=%u\r\n", word, std::min(tries, 9u));
}

// Reads the state lines at the record's start, in the one form a mark
// writes; false for anything else (a mark would write over another line).
bool ReadStateLines(std::string_view text, SmsHandoverState& state, unsigned& tries) {
  if (text.size() < kStateLinesSize || !text.starts_with("State=") ||
      text.substr(10, 8) != "\r\nTries=" || text[18] < '0' || text[18] > '9' ||
      text.substr(19, 2) != "\r\n") {
    return false;
  }
  const std::string_view word = text.substr(6, 4);
  if (word == "Owed") {
    state = SmsHandoverState::kOwed;
  } else if (word == "Sent") {
    state = SmsHandoverState::kSent;
  } else if (word == "Bill") {
    state = SmsHandoverState::kBilling;
  } else if (word == "Done") {
    state = SmsHandoverState::kDone;
  } else {
    return false;
  }
  tries = static_cast<unsigned>(text[18] - '0');
  return true;
}

// "NN/NN/<base>": the two levels of a code and a base name of the store.
bool IsStoreShortName(std::string_view name) {
  if (name.size() < 7 || name.size() > 12 || name[2] != '/' || name[5] != '/') return false;
  for (size_t i : {0, 1, 3, 4}) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  const std::string_view base = name.substr(6);
  return base.find_first_of("/\\") == std::string_view::npos &&
         base.find_first_not_of('.') != std::string_view::npos &&
         std::none_of(base.begin(), base.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Writes the state lines over the record's first bytes; with sync, syncs
// them too.
bool MarkRecord(platform::ShareFile& record, SmsHandoverState state, unsigned tries,
                bool sync = true) {
  const std::string lines = StateLines(state, tries);
  const bool ok = record.Seek(0) && record.Write(lines) && (!sync || ::fdatasync(record.fd()) == 0);
  if (!ok) {
    WriteDebugLogRelay(kLogName, StringPrintf("Error %d marking %s", errno, record.path().c_str()));
  }
  return ok;
}

// Removes a record that is done with. The removal is not synced: a power
// loss may bring the record back, and the store's record, written durable
// before it, then keeps its SMS from going again. One that cannot go now
// (someone reads it) is marked done, so that the next pass removes it
// without recording its SMS again.
void RemoveRecord(platform::ShareFile& record, unsigned tries) {
  if (record.DeleteAndClose()) return;
  MarkRecord(record, SmsHandoverState::kDone, tries);
  record.Close();
}

// Drops the record of an SMS that is not to go (given up, or never promised):
// marked done first, so that neither a removal that fails nor one that a
// power loss undoes has it sent after all.
void DropRecord(platform::ShareFile& record, unsigned tries) {
  MarkRecord(record, SmsHandoverState::kDone, tries);
  if (!record.DeleteAndClose()) record.Close();
}

// A record that cannot be read as one: the SMS it owes cannot go. It is kept
// aside under the extension "bad" for the operator, who is told.
void SetAsideDamagedRecord(platform::ShareFile& record, const std::string& dir,
                           const std::string& name) {
  // An earlier record of the same name may have been set aside before.
  const std::string stem = dir + name.substr(0, name.rfind('.'));
  std::string aside = stem + ".bad";
  for (int n = 1; FileExists(aside) && n < 1000; ++n) {
    aside = stem + "-" + std::to_string(n) + ".bad";
  }
  std::string text = "Owed SMS record " + dir + name + " is no whole record; ";
  if (record.RenameTo(aside)) {
    text += "kept as " + aside;
    record.Close();
  } else {
    text += StringPrintf("error %d keeping it aside; removed", errno);
    if (!record.DeleteAndClose()) record.Close();
  }
  WriteDebugLogRelay(kLogName, text);
  ReportServiceEvent(kAlertWarning, text);
}

// Makes the record of an owed SMS, durable and held; nullopt (logged) when
// it cannot be made.
std::optional<platform::ShareFile> MakeRecord(const SmsLink& link, const SmsLinkDelivery& shared) {
  SmsHandoverRecord r;
  r.link = link;
  r.delivery = shared;
  const std::string dir = SmsHandoverDirectory();
  const std::string text = FormatSmsHandoverRecord(r);
  if (text.size() > kSmsHandoverRecordMax) {
    // It could not be read back: made, it would only be set aside.
    WriteDebugLogRelay(kLogName, StringPrintf("The record of the SMS owed to %s would be %zu "
                                              "bytes, more than a record holds",
                                              link.number.c_str(), text.size()));
    return std::nullopt;
  }
  std::optional<platform::ShareFile> file =
      CreateUniqueFileClaimed(dir, kSmsHandoverExtension, text);
  if (file && !SyncNewFile(file->fd(), dir, true)) {
    file->DeleteAndClose();
    file.reset();
  }
  if (!file) {
    WriteDebugLogRelay(kLogName, StringPrintf("Error %d recording the SMS owed to %s in %s", errno,
                                              link.number.c_str(), dir.c_str()));
  }
  return file;
}

// Whether the message's record in the MMS-to-SMS store reads back whole:
// the SMS went, and its record was written after it.
bool StoreRecordIsWhole(const SmsLink& link) {
  return MmsSmsMessageInfoIsWhole(link.short_name);
}

// Writes the message's record in the MMS-to-SMS store, durable (the code
// directory made again should the purge have taken it), and with it the
// data of the file open as sync_beside (-1: none); false (logged) when it
// cannot be.
bool WriteStoreRecord(const SmsLink& link, const SmsLinkDelivery& shared, int sync_beside = -1) {
  MmsSmsStoreUse use;
  const std::string dir =
      GetMmsSmsDataDirectory() + link.short_name.substr(0, link.short_name.rfind('/') + 1);
  if (use.MakeDirectory(dir) &&
      WriteMmsSmsMessageInfo(link.short_name, shared.from_who, link.number, link.subject,
                             shared.message_id, shared.delivery_wish,
                             shared.submitter.empty() ? shared.account : shared.submitter,
                             sync_beside)) {
    return true;
  }
  WriteDebugLogRelay(kLogName,
                     StringPrintf("Error %d writing the record of %s, whose SMS went to %s", errno,
                                  link.short_name.c_str(), link.number.c_str()));
  return false;
}

// A record found with the store's record of its SMS whole and no Sent mark:
// the relay ended once the traffic line and the charge could be on their
// way (perhaps written, perhaps not). Neither is written again; the
// operator is told, to settle the charge with the accounting.
void ReportChargeInDoubt(const SmsHandoverRecord& r, const std::string& name) {
  const std::string text = StringPrintf(
      "SMS with a link to %s for %s (record %s): the relay ended while its traffic line and "
      "charge were being written; charge left in doubt, not made again (message %s, account %s)",
      r.link.short_name.c_str(), r.link.number.c_str(), name.c_str(), r.delivery.message_id.c_str(),
      r.delivery.account.c_str());
  WriteDebugLogRelay(kLogName, text);
  ReportServiceEvent(kAlertWarning, text);
}

// The traffic line and the charge of an SMS the gateway took.
void RecordHandedOver(const SmsLink& link, const SmsLinkDelivery& shared) {
  MmsDelivery d;
  d.account = shared.account;
  d.sender = shared.sender;
  d.source = shared.source;
  d.message_id = shared.message_id;
  d.from_email = shared.from_email;
  d.recorded_size = shared.size;
  RecordRecipientDelivery(d, "MMSIN", link.number, link.short_name, "unknown");
}

// kNotTaken: the gateway answered that it did not take the SMS; kNoAnswer:
// it did not answer (no connection, no whole answer in time).
enum class Handed { kTaken, kNotTaken, kNoAnswer, kStopped };

// Hands one SMS over and records it; with a record (held), as its state
// says, marking it on the way. tries: the failed tries the record counts.
// State kSent: the gateway took the SMS, and neither the traffic line nor
// the charge went; the store's record is written unless it is whole.
Handed HandOverLink(const SmsLink& link, const SmsLinkDelivery& shared, platform::ShareFile* record,
                    SmsHandoverState state, unsigned tries, std::string& failure) {
  if (state == SmsHandoverState::kOwed) {
    bool answered = false;
    if (!SendTextSMS(link.sms_sender, link.number, link.text, &failure, &answered)) {
      const Handed not_taken = answered ? Handed::kNotTaken : Handed::kNoAnswer;
      if (!record) return not_taken;
      // A try that the stop cut short is not spent: the next start makes it.
      if (RelayStopping()) return Handed::kStopped;
      // Nor is one the gateway did not answer: it is down, or may have taken
      // the SMS; the SMS waits for it however long it is away.
      if (!answered) return not_taken;
      if (tries + 1 < kSmsHandoverTries) {
        MarkRecord(*record, SmsHandoverState::kOwed, tries + 1);
        return not_taken;
      }
      const std::string text = StringPrintf(
          "SMS with a link to %s for %s not handed to the SMS gateway after %u tries; given up: %s",
          link.short_name.c_str(), link.number.c_str(), kSmsHandoverTries, failure.c_str());
      WriteDebugLogRelay(kLogName, text);
      ReportServiceEvent(kAlertWarning, text);
      DropRecord(*record, tries + 1);
      return not_taken;
    }
  }
  // The gateway took the SMS. An SMS without a handover record has nothing
  // to wait on: its record in the store, then the traffic line and the
  // charge.
  if (!record) {
    if (state == SmsHandoverState::kOwed || !StoreRecordIsWhole(link)) {
      WriteStoreRecord(link, shared);
    }
    RecordHandedOver(link, shared);
    return Handed::kTaken;
  }
  // The handover record is marked Bill before the store's record is
  // written, and the mark goes to disk with it (one wait for both): once the
  // store's record is whole, the mark says that the traffic line and the
  // charge may have gone, so that a pass after a kill or a power loss does
  // not write them again. Without the store's record the mark says only
  // that the gateway took the SMS: it never goes again.
  const bool marked = MarkRecord(*record, SmsHandoverState::kBilling, tries, false);
  CrashPoint("sms-handover-taken");
  const bool ready = state == SmsHandoverState::kSent && StoreRecordIsWhole(link)
                         ? marked && ::fdatasync(record->fd()) == 0
                         : WriteStoreRecord(link, shared, marked ? record->fd() : -1) && marked;
  if (!ready) {
    // Sent (synced) until the store's record and the mark are written: the
    // next pass writes them, then the traffic line and the charge.
    MarkRecord(*record, SmsHandoverState::kSent, tries);
    WriteDebugLogRelay(kLogName, "The SMS with a link to " + link.short_name +
                                     " stays on record until its record is written");
    return Handed::kTaken;
  }
  CrashPoint("sms-handover-sent");
  RecordHandedOver(link, shared);
  CrashPoint("sms-handover-charged");
  RemoveRecord(*record, tries);
  return Handed::kTaken;
}

// The SMS of one delivery on their way, with the records of those owed
// (none for a caller that waits for them all); shared with the caller, who
// may stop waiting before they are done.
struct SmsHandover {
  SmsLinkDelivery shared;
  std::vector<SmsLink> links;
  std::vector<std::optional<platform::ShareFile>> records;  // empty, or one per link

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;    // under mutex, as are the two below
  int not_handed = 0;   // SMS the gateway did not take
  std::string failure;  // why the last of them was not taken
};

void HandOver(SmsHandover& h) {
  int not_handed = 0;
  std::string failure;
  // Once the relay stops, or the gateway has not answered one of them, the
  // SMS on record are left owed to the passes: sent at a stop, an SMS's
  // answer would never be read; after a silent gateway, each would wait as
  // long while its record is held.
  bool leave_owed = false;
  for (size_t i = 0; i < h.links.size(); ++i) {
    platform::ShareFile* record = i < h.records.size() && h.records[i] ? &*h.records[i] : nullptr;
    if (record && (leave_owed || RelayStopping())) {
      record->Close();
      ++not_handed;
      continue;
    }
    std::string why;
    const Handed handed =
        HandOverLink(h.links[i], h.shared, record, SmsHandoverState::kOwed, 0, why);
    if (handed != Handed::kTaken) {
      ++not_handed;
      failure = std::move(why);
    }
    if (handed == Handed::kNoAnswer) leave_owed = true;
    if (record) record->Close();
  }
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.done = true;
    h.not_handed = not_handed;
    h.failure = std::move(failure);
  }
  h.finished.notify_all();
}

// What the delivery is named by in the log.
std::string DeliveryName(const MmsDelivery& d) {
  return std::string(d.store_path.empty() ? d.message_id : d.store_path);
}

}  // namespace

std::string SmsHandoverDirectory() {
  const std::string dir = ProgramDirectory() + kSmsHandoverDirectory + "/";
  platform::EnsureDirectory(dir);
  return dir;
}

std::string FormatSmsHandoverRecord(const SmsHandoverRecord& r) {
  std::string text = StateLines(r.state, r.tries);
  auto put = [&](const char* key, std::string_view value) {
    text += key;
    text += '=';
    text += EncodeQueryValue(value);
    text += "\r\n";
  };
  put("Number", r.link.number);
  put("Sender", r.link.sms_sender);
  put("Text", r.link.text);
  put("ShortName", r.link.short_name);
  put("Subject", r.link.subject);
  put("Account", r.delivery.account);
  put("MessageSender", r.delivery.sender);
  put("Source", r.delivery.source);
  put("MessageID", r.delivery.message_id);
  put("From", r.delivery.from_who);
  put("FromEMail", r.delivery.from_email ? "1" : "0");
  put("DeliveryReport", r.delivery.delivery_wish ? "1" : "0");
  put("Size", std::to_string(r.delivery.size));
  return text;
}

std::optional<SmsHandoverRecord> ParseSmsHandoverRecord(std::string_view text) {
  if (text.size() > kSmsHandoverRecordMax) return std::nullopt;
  SmsHandoverRecord r;
  if (!ReadStateLines(text, r.state, r.tries)) return std::nullopt;
  // State and Tries further down are no part of the record: its marks go to
  // its first lines only.
  size_t at = kStateLinesSize;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string value = DecodeUrlValue(line.substr(eq + 1));
    if (key == "Number") {
      r.link.number = value;
    } else if (key == "Sender") {
      r.link.sms_sender = value;
    } else if (key == "Text") {
      r.link.text = value;
    } else if (key == "ShortName") {
      r.link.short_name = value;
    } else if (key == "Subject") {
      r.link.subject = value;
    } else if (key == "Account") {
      r.delivery.account = value;
    } else if (key == "MessageSender") {
      r.delivery.sender = value;
    } else if (key == "Source") {
      r.delivery.source = value;
    } else if (key == "MessageID") {
      r.delivery.message_id = value;
    } else if (key == "From") {
      r.delivery.from_who = value;
    } else if (key == "FromEMail") {
      r.delivery.from_email = value == "1";
    } else if (key == "DeliveryReport") {
      r.delivery.delivery_wish = value == "1";
    } else if (key == "Size") {
      const long long size = SettingNumber(value);
      r.delivery.size = size > 0 ? static_cast<size_t>(size) : 0;
    }
  }
  if (r.link.number.empty() || r.link.text.empty() || !IsStoreShortName(r.link.short_name)) {
    return std::nullopt;
  }
  return r;
}

void HandOverSmsLinks(MmsDelivery& delivery, const SmsLinkDelivery& shared,
                      std::vector<SmsLink> links) {
  if (links.empty()) return;
  auto h = std::make_shared<SmsHandover>();
  h->shared = shared;
  h->links = std::move(links);
  if (!delivery.sms_handover_waited) {
    for (const SmsLink& link : h->links) {
      h->records.push_back(MakeRecord(link, shared));
      if (h->records.back()) continue;
      // An SMS without its record could be lost after the caller was told
      // it is on its way: none of them goes, and the caller is told that
      // the message could not be stored, to try again later.
      for (std::optional<platform::ShareFile>& made : h->records) {
        if (made) DropRecord(*made, 0);
      }
      WriteDebugLogRelay(kLogName, "The SMS with a link to " + DeliveryName(delivery) +
                                       " cannot be put on record; none is sent");
      delivery.store_failed = true;
      return;
    }
  }
  bool started = false;
  if (!delivery.sms_handover_waited) started = StartHandoverThread([h] { HandOver(*h); });
  if (!started && !delivery.sms_handover_waited) {
    // Every SMS is on record: the next pass of the owed SMS sends them.
    h->records.clear();
    WriteDebugLogRelay(kLogName,
                       StringPrintf("%d handovers run; the SMS with a link to %s are left owed",
                                    kSmsHandoverThreadsMax, DeliveryName(delivery).c_str()));
    return;
  }
  if (!started) HandOver(*h);
  std::unique_lock<std::mutex> lock(h->mutex);
  if (!WaitAnswered(lock, h->finished, h->done)) {
    WriteDebugLogRelay(kLogName, "SMS Gateway has not answered yet; the SMS with a link to " +
                                     DeliveryName(delivery) +
                                     " is handed over and recorded once it answers");
    return;
  }
  delivery.sms_not_handed += h->not_handed;
  if (!h->failure.empty()) delivery.sms_failure = h->failure;
}

void HandOverOwedSms() {
  const std::string dir = SmsHandoverDirectory();
  const std::string pattern = std::string("*.") + kSmsHandoverExtension;
  for (const platform::DirEntry& e : platform::ListDirectory(dir, pattern)) {
    if (RelayStopping()) return;
    if (e.is_directory) continue;
    std::optional<platform::ShareFile> record = platform::ShareFile::OpenClaim(dir + e.name);
    if (!record) continue;  // on its way from another thread, or gone
    const std::optional<std::string> text = record->ReadWhole(kSmsHandoverRecordMax);
    if (!text && errno != EFBIG) {
      // Perhaps readable next time: it stays owed.
      WriteDebugLogRelay(kLogName,
                         StringPrintf("Error %d reading %s", errno, (dir + e.name).c_str()));
      continue;
    }
    const std::optional<SmsHandoverRecord> r = text ? ParseSmsHandoverRecord(*text) : std::nullopt;
    if (!r) {
      SetAsideDamagedRecord(*record, dir, e.name);
      continue;
    }
    if (r->state == SmsHandoverState::kDone) {
      if (!record->DeleteAndClose()) record->Close();
      continue;
    }
    const bool stored = StoreRecordIsWhole(r->link);
    if (stored && r->state != SmsHandoverState::kSent) {
      // The SMS went, and the relay ended (or a power loss undid the removal
      // of its handover record) once its traffic line and charge could be
      // on their way.
      ReportChargeInDoubt(*r, e.name);
      RemoveRecord(*record, r->tries);
      continue;
    }
    // Marked Bill without the store's record whole: the relay ended after
    // the gateway took the SMS, before the traffic line and the charge.
    const SmsHandoverState state =
        r->state == SmsHandoverState::kBilling ? SmsHandoverState::kSent : r->state;
    WriteDebugLogRelay(kLogName, std::string(state == SmsHandoverState::kSent ? "Sent" : "Owed") +
                                     " SMS " + e.name + " with a link to " + r->link.short_name +
                                     " for " + r->link.number);
    std::string failure;
    if (HandOverLink(r->link, r->delivery, &*record, state, r->tries, failure) ==
        Handed::kNoAnswer) {
      // Each SMS after it would wait as long for the gateway: they wait for
      // the next pass instead.
      WriteDebugLogRelay(kLogName, "SMS Gateway does not answer; the other owed SMS wait");
      return;
    }
  }
}

GatewayRequestOutcome SendGatewayUrlWithin(const std::string& url, std::string_view log_name) {
  struct Request {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool taken = false;
  };
  auto request = std::make_shared<Request>();
  const bool started = StartHandoverThread([request, url, log = std::string(log_name)] {
    const bool taken = SendGatewayUrl(url, log);
    {
      std::lock_guard<std::mutex> lock(request->mutex);
      request->done = true;
      request->taken = taken;
    }
    request->finished.notify_all();
  });
  if (!started) {
    // The whole exchange, the connection included, within the person's wait.
    UrlClientContext client = RelayGatewayUrlClient();
    client.deadline_seconds = static_cast<int>(kSmsHandoverAnswerWait.count());
    client.until_ms =
        platform::MonotonicMs() + std::chrono::milliseconds(kSmsHandoverAnswerWait).count();
    return SendGatewayUrl(url, log_name, nullptr, &client) ? GatewayRequestOutcome::kTaken
                                                           : GatewayRequestOutcome::kNotTaken;
  }
  std::unique_lock<std::mutex> lock(request->mutex);
  if (!WaitAnswered(lock, request->finished, request->done)) {
    WriteDebugLogRelay(log_name, "SMS Gateway has not answered yet; the request goes on");
    return GatewayRequestOutcome::kOnItsWay;
  }
  return request->taken ? GatewayRequestOutcome::kTaken : GatewayRequestOutcome::kNotTaken;
}

}  // namespace gw
