#include "relay/core/message_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "core/alerts.h"
#include "core/group_commit.h"
#include "core/ini.h"
#include "core/spool.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_utils.h"

namespace gw {
namespace {

constexpr const char* kMessage = "Message";
constexpr const char* kRecipientStatus = "Recipient Status";
constexpr const char* kRecipientVersion = "Recipient MMS Version";
constexpr const char* kPending = "Pending";
constexpr const char* kDelivered = "Delivered";
constexpr const char* kSubmitUser = "SubmitUser";
// Read back when a key is absent; no written value can be this.
constexpr std::string_view kAbsent = "\x01";
constexpr size_t kDomainMax = 100;
constexpr size_t kTextMax = 250;
constexpr const char* kVersionNames[] = {"1.0", "1.1", "1.2", "1.3"};

RelayDeliveryServices& Services() {
  static RelayDeliveryServices services;
  return services;
}

// The Pending-to-Delivered step of every status file of this process.
std::mutex& DeliveryMarkLock() {
  static std::mutex lock;
  return lock;
}

// A value or key of one line: control bytes become blanks.
std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return out;
}

// The writes that the thread's MessageStatusBatch holds, per file in the
// order of their first write.
struct StatusBatch {
  int depth = 0;
  std::string new_message;  // store path whose status file is new
  std::string new_message_file;  // its status file, for the whole batch
  std::string new_file;          // the same, until first written
  struct File {
    std::string path;
    std::vector<platform::ProfileEdit> edits;
  };
  std::vector<File> files;
};

StatusBatch& Batch() {
  thread_local StatusBatch batch;
  return batch;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

void WriteBatchFile(StatusBatch::File& f) {
  int fd = -1;
  StatusBatch& batch = Batch();
  // A new message's status file is made whole under its name; one that is
  // there already (a message number used before) is rewritten.
  const bool created = !batch.new_file.empty() && f.path == batch.new_file &&
                       platform::CreateProfileFile(f.path, f.edits, &fd);
  if (f.path == batch.new_file) batch.new_file.clear();
  if (!created && !platform::WriteProfileStrings(f.path, f.edits, &fd)) {
    WriteDebugLogRelay("MessageStatus", "Status file " + f.path + " could not be written");
  }
  // Its data was synced before it had its name; the name waits for the
  // commit.
  if (fd >= 0) CommitNewFile(fd, DirectoryOf(f.path), true);
}

// Writes the pending edits of one file (all files for an empty path).
void FlushPending(const std::string& only = {}) {
  StatusBatch& batch = Batch();
  for (auto it = batch.files.begin(); it != batch.files.end();) {
    if (!only.empty() && it->path != only) {
      ++it;
      continue;
    }
    WriteBatchFile(*it);
    it = batch.files.erase(it);
  }
}

void Write(const std::string& file, std::string_view section, std::string_view key,
           std::string_view value) {
  StatusBatch& batch = Batch();
  if (batch.depth == 0) {
    WriteMessageStatusValue(file, section, OneLine(key), std::string_view(OneLine(value)));
    return;
  }
  auto it = std::find_if(batch.files.begin(), batch.files.end(),
                         [&](const StatusBatch::File& f) { return f.path == file; });
  if (it == batch.files.end()) it = batch.files.insert(batch.files.end(), {file, {}});
  it->edits.push_back({std::string(section), OneLine(key), OneLine(value)});
}

std::string Read(const std::string& file, std::string_view section, std::string_view key,
                 std::string_view def = "", size_t size = kTextMax + 1) {
  if (!Batch().files.empty()) FlushPending(file);
  return platform::GetProfileString(file, section, OneLine(key), def, size);
}

bool IsFile(const std::string& path) {
  if (!Batch().files.empty()) FlushPending(path);
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size)
                                                               : 0;
}

// A VASP account as a submitter names it: "VASP:" and the account.
bool IsVaspSubmitter(std::string_view submitter) {
  return submitter.size() > 5 && platform::EqualsNoCase(submitter.substr(0, 5), "VASP:");
}

std::string CutAtType(std::string_view address) {
  size_t at = FindTextNoCase(address, "/TYPE=");
  return std::string(address.substr(0, at));
}

// The store-relative path without its leading separator and extension;
// nullopt when it could lead elsewhere.
std::optional<std::string> StorePath(std::string_view path, bool drop_extension) {
  while (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  if (out.empty() || out.find('\0') != std::string::npos) return std::nullopt;
  for (size_t pos = 0; pos <= out.size();) {
    size_t slash = out.find('/', pos);
    std::string_view part = std::string_view(out).substr(
        pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (part == ".." || part == ".") return std::nullopt;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  if (drop_extension && out.size() > 4) {
    std::string_view ext = std::string_view(out).substr(out.size() - 4);
    if (platform::EqualsNoCase(ext, ".MMS") || platform::EqualsNoCase(ext, ".wml")) {
      out.resize(out.size() - 4);
    }
  }
  return out;
}

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  return dir;
}

std::optional<std::string> MmsSmsStatusPath(std::string_view message_path) {
  std::optional<std::string> rel = StorePath(message_path, false);
  if (!rel) return std::nullopt;
  return StoredFilePath(GetMmsSmsDataDirectory(), *rel + ".INI");
}

std::string RelayDomain() {
  std::string domain = RelayIniString("PLENKO", "DomainName", "", kDomainMax + 1);
  if (domain.empty()) domain = RelayIniString("PLENKO", "HostName", "unknown", kDomainMax + 1);
  return domain;
}

// The addressing lines of a mail to the sender: a mail address goes on a To
// line; any other address is the envelope recipient, with a To line at the
// relay's domain.
std::string AddressLines(std::string_view sender) {
  const std::string to = OneLine(sender);
  if (IsPlainMailAddress(to)) return "To: " + to + "\r\n";
  return "X-PLENKO-RCPT-TO: " + to + "\r\nTo: " + to + "@" + RelayDomain() + "\r\n";
}

// Queues the mail for the sender: PLENKOOUT for mail addresses, else PLENKOIN.
bool QueueMail(std::string_view sender, std::string_view content) {
  const bool mail = IsPlainMailAddress(sender);
  const std::string dir = ProgramDirectory() + (mail ? "PLENKOOUT/" : "PLENKOIN/");
  if (!platform::EnsureDirectory(dir)) return false;
  return CreateUniqueFile(dir, "RFC", content).has_value();
}

bool WriteDeliveryReport(std::string_view routed_sender, std::string_view recipient,
                         std::string_view subject, std::string_view original_id) {
  const platform::LocalTime now = platform::LocalNow();
  std::string m;
  // A report by mail goes out with the null return path: no mail host
  // answers it with another.
  if (IsPlainMailAddress(routed_sender)) m = std::string(kNullReturnPathLine) + "\r\n";
  m += "X-Mms-3GPP-MMS-Version: 5.3.0\r\nX-Mms-Message-Type: MM4_delivery_report.REQ\r\n";
  m += AddressLines(routed_sender);
  if (!original_id.empty()) m += "X-Mms-Message-ID: \"" + OneLine(original_id) + "\"\r\n";
  m += "X-Mms-MM-Status-Code: retrieved\r\nX-Mms-Status: retrieved\r\n"
       "X-PLENKO-Auth-User: internalsys\r\n";
  m += "Date: " + FormatRfc822Date(now) + "\r\n";
  const std::string system_user = RelayIniString("PLENKO", "SystemUser1", "system-user", 151);
  m += "Sender: " + OneLine(system_user) + "@" +
       OneLine(RelayIniString("PLENKO", "DomainName", "", 150)) + "\r\n";
  m += "From: " + OneLine(recipient) + "\r\n";
  m += "Subject: Delivered: " + OneLine(subject) + "\r\n\r\n";
  m += "The MMS message that you sent to \"" + OneLine(recipient) + "\" with subject \"" +
       OneLine(subject) + "\" was delivered to the recipient's mobile phone on " +
       FormatLocalDate(now) + " @ " + FormatLocalTime(now);
  return QueueMail(routed_sender, m);
}

void Account(std::string_view type, std::string_view from, std::string_view to,
             std::string_view reference, uint64_t size, std::string_view route = {}) {
  const RelayDeliveryServices& s = Services();
  if (s.accounting_event) s.accounting_event(type, from, to, reference, size, route);
}

// The delivery report after a recipient's first fetch, when the sender asked
// for one and it is allowed; submitter: the VASP account whose message it
// was, or empty.
void ReportDelivery(const std::string& sender, std::string_view submitter,
                    std::string_view recipient, std::string_view subject,
                    std::string_view original_id, std::string_view requested) {
  if (sender.empty() || !Relay().settings.enable_delivery_notification ||
      !IsTrueSetting(requested)) {
    return;
  }
  const RelayDeliveryServices& s = Services();
  std::string routed = sender;
  if (s.route_recipient && !s.route_recipient(routed, submitter)) return;
  if (s.pre_authorize && !s.pre_authorize("MMSDeliveryReport", recipient, routed, 0)) return;
  if (!WriteDeliveryReport(routed, recipient, subject, original_id)) return;
  std::string route;
  if (size_t at = FindTextNoCase(routed, "/TYPE=VASP:"); at != std::string::npos) {
    route = routed.substr(at + 11);
  }
  Account("MMSDeliveryReport", recipient, CutAtType(routed), original_id, 0, route);
}

}  // namespace

void SetRelayDeliveryServices(RelayDeliveryServices services) {
  Services() = std::move(services);
}

const RelayDeliveryServices& DeliveryServices() {
  return Services();
}

std::string MessageStatusKey(std::string_view recipient) {
  std::string key = OneLine(CutAtType(recipient));
  TrimTrailingWhitespace(key);
  return key;
}

std::string StoredFilePath(const std::string& data_dir, std::string_view relative) {
  return platform::ResolvePathNoCase(data_dir, relative);
}

std::optional<std::string> MessageStatusPathIn(const std::string& data_dir,
                                               std::string_view message_path) {
  std::optional<std::string> rel = StorePath(message_path, true);
  if (!rel) return std::nullopt;
  return StoredFilePath(data_dir, *rel + ".INI");
}

std::optional<std::string> MessageStatusPath(std::string_view message_path) {
  const StatusBatch& batch = Batch();
  if (batch.depth > 0 && !batch.new_message.empty()) {
    std::optional<std::string> rel = StorePath(message_path, true);
    if (rel && *rel == batch.new_message) return batch.new_message_file;
  }
  return MessageStatusPathIn(GetRelayDataDirectory(), message_path);
}

MessageStatusBatch::MessageStatusBatch(std::string_view new_message_path) {
  StatusBatch& batch = Batch();
  if (batch.depth++ == 0) {
    std::optional<std::string> rel = StorePath(new_message_path, true);
    batch.new_message = rel ? *rel : std::string();
    batch.new_message_file =
        rel ? WithSlash(GetRelayDataDirectory()) + *rel + ".INI" : std::string();
    batch.new_file = batch.new_message_file;
  }
}

MessageStatusBatch::~MessageStatusBatch() {
  StatusBatch& batch = Batch();
  if (--batch.depth > 0) return;
  FlushPending();
  batch.new_message.clear();
  batch.new_message_file.clear();
  batch.new_file.clear();
}

bool WriteMessageStatusValues(const std::string& path,
                              const std::vector<platform::ProfileEdit>& edits) {
  int fd = -1;
  const bool ok = platform::WriteProfileStrings(path, edits, &fd);
  if (fd >= 0) ::close(fd);
  if (!ok) WriteDebugLogRelay("MessageStatus", "Status file " + path + " could not be written");
  return ok;
}

bool WriteMessageStatusValue(const std::string& path, std::string_view section,
                             std::string_view key, std::optional<std::string_view> value) {
  std::optional<std::string> copy;
  if (value) copy = std::string(*value);
  return WriteMessageStatusValues(path, {{std::string(section), std::string(key), copy}});
}

void FlushMessageStatus() {
  if (Batch().depth > 0) FlushPending();
}

void WriteMessageInfo(std::string_view message_path, std::string_view sender,
                      std::string_view subject, std::string_view original_message_id,
                      bool delivery_report, std::string_view submitter) {
  std::optional<std::string> file = MessageStatusPath(message_path);
  if (!file) return;
  Write(*file, kMessage, "Sender", CutAtType(sender));
  Write(*file, kMessage, "Subject", subject);
  Write(*file, kMessage, "DeliveryNotification", delivery_report ? "Yes" : "No");
  if (!original_message_id.empty()) {
    Write(*file, kMessage, "OriginalMessageID", original_message_id);
  }
  if (IsVaspSubmitter(submitter)) Write(*file, kMessage, kSubmitUser, submitter);
}

std::optional<StoredMessageOrigin> ReadMessageOrigin(std::string_view message_path) {
  std::optional<std::string> file = MessageStatusPath(message_path);
  if (!file || !IsFile(*file)) return std::nullopt;
  StoredMessageOrigin origin;
  origin.sender = Read(*file, kMessage, "Sender", "", kStatusAddressMax + 1);
  origin.submitter = Read(*file, kMessage, kSubmitUser, "", kStatusAddressMax + 1);
  if (!IsVaspSubmitter(origin.submitter)) origin.submitter.clear();
  const std::vector<std::string> listed = platform::GetProfileKeys(*file, kRecipientStatus);
  if (listed.size() == 1) origin.only_recipient = listed[0].substr(0, kStatusAddressMax);
  return origin;
}

void SetRecipientPending(std::string_view message_path, std::string_view recipient,
                         uint8_t version) {
  std::optional<std::string> file = MessageStatusPath(message_path);
  const std::string key = MessageStatusKey(recipient);
  if (!file || key.empty()) return;
  Write(*file, kRecipientStatus, key, kPending);
  if (version >= kMmsVersion10 && version <= kMmsVersion13) {
    Write(*file, kRecipientVersion, key, kVersionNames[version - kMmsVersion10]);
  }
}

void WriteNotifyInfo(std::string_view message_path, std::string_view recipient,
                     std::string_view pdu_hex, uint8_t reference, std::string_view submit_user) {
  std::optional<std::string> file = MessageStatusPath(message_path);
  const std::string key = MessageStatusKey(recipient);
  if (!file || key.empty()) return;
  Write(*file, "NotifyPDU", key, pdu_hex);
  Write(*file, "NotifyID", key, StringPrintf("%u", static_cast<unsigned>(reference)));
  if (submit_user.size() >= 5 && platform::EqualsNoCase(submit_user.substr(0, 5), "VASP:")) {
    Write(*file, "NotifySubmitUser", key, submit_user);
  }
}

uint8_t GetRecipientMMSVersion(std::string_view message_path, std::string_view recipient) {
  std::optional<std::string> file = MessageStatusPath(message_path);
  if (!file) return kMmsVersion10;
  const std::string text = Read(*file, kRecipientVersion, MessageStatusKey(recipient), "1.0");
  for (uint8_t i = 0; i < 4; ++i) {
    if (platform::EqualsNoCase(text, kVersionNames[i]))
      return static_cast<uint8_t>(kMmsVersion10 + i);
  }
  return Relay().settings.default_mms_version;
}

void MarkRecipientDelivered(std::string_view message_path, std::string_view recipient,
                            std::string& sender) {
  std::optional<std::string> rel = StorePath(message_path, true);
  const std::string data_dir = WithSlash(GetRelayDataDirectory());
  const std::string reference = rel ? *rel : std::string(message_path);
  const uint64_t size = rel ? FileSize(StoredFilePath(data_dir, *rel + ".MMS")) : 0;
  const std::string file = rel ? StoredFilePath(data_dir, *rel + ".INI") : std::string();
  const std::string key = MessageStatusKey(recipient);
  std::string requested;
  std::string original_id;
  std::string submitter;
  {
    std::lock_guard<std::mutex> hold(DeliveryMarkLock());
    const std::string status = key.empty() || !IsFile(file)
                                   ? std::string(kAbsent)
                                   : Read(file, kRecipientStatus, key, kAbsent);
    if (status == kAbsent) {
      Account("MMSRetrieve", "", recipient, reference, size);
      return;
    }
    sender = Read(file, kMessage, "Sender", "", kStatusAddressMax + 1);
    if (platform::EqualsNoCase(status, kDelivered)) return;
    Write(file, kRecipientStatus, key, kDelivered);
    requested = Read(file, kMessage, "DeliveryNotification");
    original_id = Read(file, kMessage, "OriginalMessageID", "", 151);
    submitter = Read(file, kMessage, kSubmitUser, "", kStatusAddressMax + 1);
    if (!IsVaspSubmitter(submitter)) submitter.clear();
  }
  Account("MMSRetrieve", sender, recipient, reference, size);
  ReportDelivery(sender, submitter, recipient, Read(file, kMessage, "Subject"), original_id,
                 requested);
}

bool WriteMmsSmsMessageInfo(std::string_view message_path, std::string_view sender,
                            std::string_view recipient, std::string_view subject,
                            std::string_view original_message_id, bool delivery_report,
                            std::string_view submitter, int sync_beside) {
  std::optional<std::string> file = MmsSmsStatusPath(message_path);
  if (!file) return false;
  std::vector<platform::ProfileEdit> edits = {
      {kMessage, "Sender", OneLine(CutAtType(sender))},
      {kMessage, "Recipient", OneLine(CutAtType(recipient))},
      {kMessage, "Status", kPending},
      {kMessage, "Subject", OneLine(subject)}};
  if (!original_message_id.empty()) {
    edits.push_back({kMessage, "OriginalMessageID", OneLine(original_message_id)});
  }
  if (IsVaspSubmitter(submitter)) edits.push_back({kMessage, kSubmitUser, OneLine(submitter)});
  // Last, and never empty: what tells that the file was written to its end.
  edits.push_back({kMessage, "DeliveryNotification", delivery_report ? "Yes" : "No"});
  // One write of all keys, made whole under its name (a new file) or over
  // the old one, its data and its name synced: the file is there whole, or
  // not at all, after a kill or a power loss.
  int fd = -1;
  bool ok = platform::CreateProfileFile(*file, edits, &fd);
  if (!ok && errno == EEXIST) ok = platform::WriteProfileStrings(*file, edits, &fd);
  if (ok && fd >= 0) {
    std::vector<NewFileToSync> syncs = {{fd, DirectoryOf(*file), true}};
    if (sync_beside >= 0) syncs.push_back({sync_beside, "", false});
    ok = SyncNewFiles(syncs);
  }
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    WriteDebugLogRelay("MessageStatus",
                       StringPrintf("Error %d writing status file %s", error, file->c_str()));
  }
  errno = error;
  return ok;
}

bool MmsSmsMessageInfoIsWhole(std::string_view message_path) {
  std::optional<std::string> file = MmsSmsStatusPath(message_path);
  // The last key the write puts in.
  return file && !Read(*file, kMessage, "DeliveryNotification").empty();
}

void MarkMmsSmsDelivered(std::string_view message_path, std::string& recipient,
                         std::string& sender) {
  std::optional<std::string> file = MmsSmsStatusPath(message_path);
  std::string requested;
  std::string original_id;
  std::string submitter;
  {
    std::lock_guard<std::mutex> hold(DeliveryMarkLock());
    const std::string status = file && IsFile(*file) ? Read(*file, kMessage, "Status") : "";
    if (file && IsFile(*file)) {
      sender = Read(*file, kMessage, "Sender", "", kStatusAddressMax + 1);
      recipient = Read(*file, kMessage, "Recipient", "", kStatusAddressMax + 1);
    }
    if (status.empty()) {
      Account("MMSRetrieve", "", recipient, message_path, 0);
      return;
    }
    if (platform::EqualsNoCase(status, kDelivered)) return;
    Write(*file, kMessage, "Status", kDelivered);
    requested = Read(*file, kMessage, "DeliveryNotification");
    original_id = Read(*file, kMessage, "OriginalMessageID", "", 151);
    submitter = Read(*file, kMessage, kSubmitUser, "", kStatusAddressMax + 1);
    if (!IsVaspSubmitter(submitter)) submitter.clear();
  }
  Account("MMSRetrieve", sender, recipient, message_path, 0);
  ReportDelivery(sender, submitter, recipient, Read(*file, kMessage, "Subject"), original_id,
                 requested);
}

bool SendEMailReply(std::string_view message_path, std::string_view recipient,
                    std::string_view text) {
  std::optional<std::string> file = MessageStatusPath(message_path);
  const std::string key = MessageStatusKey(recipient);
  if (!file || key.empty() || !IsFile(*file)) return false;
  if (Read(*file, kRecipientStatus, key, kAbsent) == kAbsent) return false;
  const std::string sender = Read(*file, kMessage, "Sender", "", kStatusAddressMax + 1);
  if (sender.empty()) return false;
  const RelayDeliveryServices& s = Services();
  if (s.within_quota && !s.within_quota(sender)) return false;
  if (s.pre_authorize && !s.pre_authorize("MMSEMail", key + "/TYPE=PLMN", sender, text.size())) {
    return false;
  }
  std::string m = AddressLines(sender);
  m += "From: " + key + "/TYPE=PLMN\r\n";
  m += "Subject: RE: " + OneLine(Read(*file, kMessage, "Subject")) + "\r\n\r\n";
  m.append(text);
  return QueueMail(sender, m);
}

}  // namespace gw
