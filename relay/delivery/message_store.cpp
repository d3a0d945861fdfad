#include "relay/delivery/message_store.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "core/gateway_settings.h"
#include "core/http_server.h"
#include "core/ini.h"
#include "core/mms_headers.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/wsp_values.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/os/share_file.h"
#include "relay/core/message_status.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"
#include "relay/core/relay_utils.h"
#include "relay/delivery/relay_accounting.h"
#include "relay/delivery/relay_routing.h"

namespace gw {
namespace {

constexpr uint8_t kFieldCc = 0x82;
constexpr uint8_t kFieldContentLocation = 0x83;
constexpr uint8_t kFieldDate = 0x85;
constexpr uint8_t kFieldDeliveryReport = 0x86;
constexpr uint8_t kFieldExpiry = 0x88;
constexpr uint8_t kFieldFrom = 0x89;
constexpr uint8_t kFieldMessageClass = 0x8A;
constexpr uint8_t kFieldMessageId = 0x8B;
constexpr uint8_t kFieldMessageType = 0x8C;
constexpr uint8_t kFieldVersion = 0x8D;
constexpr uint8_t kFieldMessageSize = 0x8E;
constexpr uint8_t kFieldPriority = 0x8F;
constexpr uint8_t kFieldReadReport = 0x90;
constexpr uint8_t kFieldSubject = 0x96;
constexpr uint8_t kFieldTo = 0x97;
constexpr uint8_t kFieldTransactionId = 0x98;
constexpr uint8_t kFieldPreviouslySentBy = 0xA0;
constexpr uint8_t kFieldPreviouslySentDate = 0xA1;
constexpr uint8_t kRetrieveConf = 0x84;
constexpr uint8_t kNotificationInd = 0x82;
constexpr uint8_t kMultipartRelated = 0xB3;
constexpr uint8_t kPersonal = 0x80;
constexpr size_t kFieldRoom = 4096;
constexpr size_t kNotifyAddressMax = 511;
constexpr size_t kPushSingleMax = 266;
constexpr size_t kPushSegmentChars = 256;

using platform::StartsWithNoCase;

std::string HexByte(uint8_t b) {
  return StringPrintf("%02X", b);
}

// The whole field (code and value) as it stands in the PDU; empty when absent.
std::vector<uint8_t> CopiedField(std::span<const uint8_t> pdu, uint8_t code) {
  return MmsHeaderField(pdu, code, kFieldRoom);
}

void Append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void AppendText(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// Every occurrence of the two Previously-Sent fields, in PDU order.
void AppendPreviouslySent(std::vector<uint8_t>& out, std::span<const uint8_t> pdu) {
  const uint8_t* p = pdu.data();
  const uint8_t* const end = pdu.data() + pdu.size();
  while (p < end) {
    const uint8_t code = *p;
    if (code < 0x80) break;  // not a well-known field: the walk cannot go on safely
    const uint8_t* next = SkipWspValue(p + 1, end);
    if (code == kFieldPreviouslySentBy || code == kFieldPreviouslySentDate) {
      out.insert(out.end(), p, next);
    }
    if (code == kMmsContentTypeField || next >= end) break;
    p = next;
  }
}

bool HasPlmnType(std::string_view address) {
  const size_t p = FindTypeSuffixNoCase(address);
  return p != std::string_view::npos &&
         StartsWithNoCase(address.substr(p + kTypeSuffix.size()), "PLMN");
}

// The address of a To or Cc field of the stored message.
std::string StoredRecipientAddress(std::string_view address, bool local_numbers) {
  std::string a(address);
  if (local_numbers) {
    const size_t p = FindTypeSuffixNoCase(a);
    const std::string suffix = p == std::string::npos ? std::string() : a.substr(p);
    a = ConvertToLocalNumber(CutAtTypeNoCase(a)) + suffix;
    WriteDebugLogRelay("DeliverMMSMessage", "Converted recipient to local number " + a);
  }
  const size_t p = FindTypeSuffixNoCase(a);
  if (p == std::string::npos) return a;
  const std::string_view type = std::string_view(a).substr(p + kTypeSuffix.size());
  if (StartsWithNoCase(type, "WAPP") || StartsWithNoCase(type, "SMS::")) {
    a = a.substr(0, p) + "/TYPE=PLMN";
  } else if (StartsWithNoCase(type, "VASP")) {
    a = a.substr(0, p);
    if (a.find('@') == std::string::npos) a += "/TYPE=PLMN";
  }
  return a;
}

void AppendRecipientFields(std::vector<uint8_t>& out, const std::vector<std::string>& list,
                           bool local_numbers) {
  for (size_t i = 0; i < list.size(); ++i) {
    const RecipientEntryParts parts = SplitRecipientEntry(list[i]);
    if (parts.field == RecipientField::kBcc || parts.address.empty()) continue;
    bool later = false;
    for (size_t j = i + 1; j < list.size() && !later; ++j) {
      later = platform::EqualsNoCase(SplitRecipientEntry(list[j]).address, parts.address);
    }
    if (later) continue;
    out.push_back(parts.field == RecipientField::kCc ? kFieldCc : kFieldTo);
    AppendText(out, StoredRecipientAddress(parts.address, local_numbers));
  }
}

int NonListedCount(const std::vector<std::string>* list) {
  int n = 0;
  if (!list) return 0;
  for (const std::string& e : *list) {
    const RecipientEntryParts parts = SplitRecipientEntry(e);
    if (!parts.listed_only && !parts.address.empty()) ++n;
  }
  return n;
}

bool HeaderValueIs(std::span<const uint8_t> pdu, uint8_t code, uint8_t value) {
  const std::vector<uint8_t> f = CopiedField(pdu, code);
  return f.size() >= 2 && f[1] == value;
}

// The letters and digits of the recipient as they are, every other byte as
// "%xx" (or '+' as 'I' in the compact form).
std::string EscapeRecipient(std::string_view recipient, bool compact) {
  std::string out;
  for (char c : recipient) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) {
      out += c;
    } else if (compact && c == '+') {
      out += 'I';
    } else {
      out += StringPrintf("%%%02x", u);
    }
  }
  return out;
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int Number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// The compact message id of a store path "YYYYMMDD/HH/XXXXXXXX"; "" when the
// path does not have that form.
std::string CompactMessageId(std::string_view path) {
  if (path.size() != 20 || path[0] != '2' || (path[1] != '0' && path[1] != '1')) return {};
  if (!AllDigits(path.substr(0, 8)) || path[8] != '/' || !AllDigits(path.substr(9, 2)) ||
      path[11] != '/') {
    return {};
  }
  const int year = Number(path.substr(1, 3));
  const int month = Number(path.substr(4, 2));
  const int day = Number(path.substr(6, 2));
  const int hour = Number(path.substr(9, 2));
  std::string id = StringPrintf("%02X", static_cast<unsigned>(year) & 0xFF);
  id += NibbleToHex(static_cast<unsigned>(month));
  id += Base62Digit(static_cast<unsigned>(day));
  id += Base62Digit(static_cast<unsigned>(hour));
  id += path.substr(12);
  return id;
}

std::string ProgramSubDirectory(const char* name) {
  const std::string dir = ProgramDirectory() + name + "/";
  platform::EnsureDirectory(dir);
  return dir;
}

// Reads the "[section]" file text into its key=value pairs (keys as written).
bool ParseQueueEntry(std::string_view text, std::string_view section,
                     std::vector<std::pair<std::string, std::string>>& pairs) {
  bool in_section = false;
  bool seen = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t eol = text.find_first_of("\r\n", pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty()) continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      in_section = close != std::string_view::npos &&
                   platform::EqualsNoCase(line.substr(1, close - 1), section);
      seen = seen || in_section;
      continue;
    }
    if (!in_section) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    pairs.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return seen;
}

const std::string* FindPair(const std::vector<std::pair<std::string, std::string>>& pairs,
                            std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (platform::EqualsNoCase(k, key)) return &v;
  }
  return nullptr;
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The hexadecimal PDU of a push text: behind the transaction byte, the PDU
// type, the header length and the headers.
std::string PduOfPushText(std::string_view push_text) {
  if (push_text.size() < 6) return {};
  const size_t headers =
      static_cast<size_t>(HexDigitValue(push_text[4]) * 16 + HexDigitValue(push_text[5]));
  const size_t start = 6 + headers * 2;
  return start <= push_text.size() ? std::string(push_text.substr(start)) : std::string();
}

}  // namespace

// ---- Paths and directories ----

std::optional<std::string> StoredMmsPath(std::string_view store_path) {
  while (!store_path.empty() && (store_path.front() == '/' || store_path.front() == '\\')) {
    store_path.remove_prefix(1);
  }
  if (store_path.empty() || store_path.find("..") != std::string_view::npos ||
      store_path.find('\\') != std::string_view::npos ||
      store_path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return GetRelayDataDirectory() + std::string(store_path) + ".MMS";
}

std::string GetSMSQueueDir(std::string_view account) {
  return GetQueueDirectory(account, 0);
}

// ---- The stored message ----

bool LocalNumberConversionApplies(const MmsDelivery& delivery) {
  const RelaySettings& s = Relay().settings;
  if (!s.msisdn_header_convert_to_local_number || s.msisdn_header_default_country_code.empty() ||
      !IsHomeCountryNumber(delivery.account) || !delivery.recipients) {
    return false;
  }
  for (const std::string& entry : *delivery.recipients) {
    const RecipientEntryParts parts = SplitRecipientEntry(entry);
    if (parts.listed_only || parts.address.empty()) continue;
    if (!HasPlmnType(parts.address) || !IsHomeCountryNumber(parts.address)) return false;
  }
  return true;
}

std::string StoredFromText(const MmsDelivery& delivery, bool local_numbers) {
  std::string text(delivery.sender.empty() ? delivery.account : delivery.sender);
  if (local_numbers) {
    text = ConvertToLocalNumber(delivery.account);
    WriteDebugLogRelay("DeliverMMSMessage", "Converted sender to local number " + text);
  }
  if (!text.empty() && text.find('@') == std::string::npos &&
      text.find(kTypeSuffix) == std::string::npos) {
    text += "/TYPE=PLMN";
  }
  return text;
}

void AppendFromField(std::vector<uint8_t>& out, std::string_view from_text) {
  out.push_back(kFieldFrom);
  const uint32_t length = static_cast<uint32_t>(from_text.size() + 2);
  if (length <= 30) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(0x1F);
    EncodeUintvar(length, out);
  }
  out.push_back(0x80);
  AppendText(out, from_text);
}

std::vector<uint8_t> BuildStoredMmsHeader(const MmsDelivery& delivery, bool local_numbers) {
  const RelaySettings& s = Relay().settings;
  const std::span<const uint8_t> pdu = delivery.pdu;
  // Long lists leave their To and Cc fields out; so does a list too long for
  // the block.
  const bool list_fields =
      delivery.recipients && NonListedCount(delivery.recipients) < kStoredRecipientFieldLimit;
  for (int attempt = list_fields ? 0 : 1; attempt < 2; ++attempt) {
    std::vector<uint8_t> out = {kFieldMessageType, kRetrieveConf};
    if (!s.disable_transaction_id) {
      out.push_back(kFieldTransactionId);
      AppendText(out, StringPrintf("%08X", delivery.message_number));
    }
    out.push_back(kFieldVersion);
    out.push_back(s.default_mms_version);
    out.push_back(kFieldMessageId);
    AppendText(out, StoreMessageId(delivery.store_path));
    const std::vector<uint8_t> date = CopiedField(pdu, kFieldDate);
    if (!date.empty()) {
      Append(out, date);
    } else {
      out.push_back(kFieldDate);
      EncodeWspLongInteger(static_cast<uint32_t>(platform::UnixSeconds(platform::Now())), out);
    }
    AppendFromField(out, StoredFromText(delivery, local_numbers));
    if (attempt == 0) AppendRecipientFields(out, *delivery.recipients, local_numbers);
    const std::vector<uint8_t> subject = CopiedField(pdu, kFieldSubject);
    if (subject.size() > 2) Append(out, subject);
    Append(out, CopiedField(pdu, kFieldMessageClass));
    Append(out, CopiedField(pdu, kFieldPriority));
    Append(out, CopiedField(pdu, kFieldDeliveryReport));
    if (s.enable_read_receipt) Append(out, CopiedField(pdu, kFieldReadReport));
    AppendPreviouslySent(out, pdu);
    const std::vector<uint8_t> type = CopiedField(pdu, kMmsContentTypeField);
    if (!type.empty()) {
      Append(out, type);
    } else {
      out.push_back(kMmsContentTypeField);
      out.push_back(kMultipartRelated);
    }
    if (out.size() <= kStoredHeaderMax) return out;
  }
  return {};
}

std::span<const uint8_t> MmsBody(std::span<const uint8_t> pdu) {
  const size_t offset = FindMmsBodyOffset(pdu);
  if (offset == std::string::npos || offset > pdu.size()) return {};
  return pdu.subspan(offset);
}

std::string MessageSubjectForStatus(std::span<const uint8_t> pdu) {
  const std::vector<uint8_t> field = CopiedField(pdu, kFieldSubject);
  std::string subject;
  if (field.size() > 2) {
    if (std::optional<MmsEncodedString> value =
            ReadMmsEncodedString(std::span<const uint8_t>(field).subspan(1))) {
      subject = std::move(value->text);
      if (value->has_charset) {
        EscapeQuotedPrintable(subject);
        subject = "=?" + std::string(CharsetCodeToName(value->charset)) + "?Q?" + subject + "?=";
      }
    }
  }
  if (subject.size() > kStatusSubjectMax) subject.resize(kStatusSubjectMax);
  if (subject.empty()) subject = TranslateMultimediaMessage(kStatusSubjectMax + 1);
  return subject;
}

uint32_t NotifiedMessageSize(uint64_t stored_size) {
  const RelaySettings& s = Relay().settings;
  uint64_t size = stored_size;
  if (s.convert_images && size > kConvertedImageSizeCap) size = kConvertedImageSizeCap;
  if (s.mms_notification_header_max_size != 0 && size > s.mms_notification_header_max_size) {
    size = s.mms_notification_header_max_size;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFFu));
}

// ---- The notification ----

uint8_t RecipientMmsVersion(std::string_view normalised_number, RelayUserLookup* users) {
  const uint8_t fallback = Relay().settings.default_mms_version;
  RelayUserLookup::Record record;
  if (!FindRelayUserRecord(users, normalised_number, record)) return fallback;
  if (record[accounts::relay_user::kMmsVersionValid.offset] !=
      accounts::relay_user::kMmsVersionMarker) {
    return fallback;
  }
  return record[accounts::relay_user::kMmsVersion.offset];
}

std::string BuildContentLocationUrl(std::string_view host_name, std::string_view store_path,
                                    std::string_view recipient) {
  std::string url = "http://" + std::string(host_name);
  const uint16_t port = Relay().web_port;
  if (port != 0 && port != 80) url += StringPrintf(":%u", static_cast<unsigned>(port));
  url += '/';
  const std::string address(CutAtTypeNoCase(recipient));
  const std::string compact =
      Relay().settings.compact_mms_url ? CompactMessageId(store_path) : std::string();
  if (!compact.empty()) {
    url += compact + "?" + EscapeRecipient(address, true);
  } else {
    url += std::string(store_path) + ".MMS?id=" + EscapeRecipient(address, false);
  }
  return url;
}

namespace {

bool IsHexDigitChar(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool IsDecimalText(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYYMMDD/HH/XXXXXXXX.MMS" or a 13-character compact message name.
bool IsStoredMessagePath(std::string_view path) {
  if (path.size() == 24) {
    return IsDecimalText(path.substr(0, 8)) && path[8] == '/' && IsDecimalText(path.substr(9, 2)) &&
           path[11] == '/' && std::all_of(path.begin() + 12, path.begin() + 20, IsHexDigitChar) &&
           platform::EqualsNoCase(path.substr(20), ".MMS");
  }
  if (path.size() != 13) return false;
  for (size_t i = 0; i < path.size(); ++i) {
    const bool alnum = std::isalnum(static_cast<unsigned char>(path[i])) != 0;
    if (i == 3 || i == 4 ? !alnum : !IsHexDigitChar(path[i])) return false;
  }
  return true;
}

bool IsOwnHostName(std::string_view host) {
  if (host.empty()) return false;
  std::vector<std::string> names = {GetHostName(), RelayUrlHostName(), "127.0.0.1", "localhost",
                                    RelayIniString("PLENKO", "IPAddress", "", 100)};
  if (!Relay().ini_path.empty()) {
    for (const auto& [sender, name] :
         platform::GetProfileSection(Relay().ini_path, "HostNameSenderOverride")) {
      names.push_back(name);
    }
  }
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return !name.empty() && platform::EqualsNoCase(host, name);
  });
}

}  // namespace

bool IsOwnStoredMessageUrl(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b > 0x7E;
      })) {
    return false;
  }
  uint16_t own_port = 0;
  uint16_t scheme_port = 0;
  if (StartsWithNoCase(url, "http://")) {
    url.remove_prefix(7);
    own_port = Relay().web_port;
    scheme_port = 80;
  } else if (StartsWithNoCase(url, "https://")) {
    url.remove_prefix(8);
    own_port = Relay().web_port_ssl;
    scheme_port = 443;
  } else {
    return false;
  }
  const size_t slash = url.find('/');
  if (slash == std::string_view::npos || own_port == 0) return false;
  std::string_view authority = url.substr(0, slash);
  std::string_view path = url.substr(slash + 1);
  if (authority.find('@') != std::string_view::npos) return false;
  uint16_t port = scheme_port;
  if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(colon + 1);
    if (!IsDecimalText(digits) || digits.size() > 5) return false;
    const unsigned long value = std::strtoul(std::string(digits).c_str(), nullptr, 10);
    if (value == 0 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    authority = authority.substr(0, colon);
  }
  if (port != own_port || !IsOwnHostName(authority)) return false;
  const size_t query = path.find('?');
  if (path.find('#') != std::string_view::npos) return false;
  return IsStoredMessagePath(path.substr(0, query));
}

std::vector<uint8_t> BuildMmsNotificationInd(const NotificationFields& fields) {
  const RelaySettings& s = Relay().settings;
  std::vector<uint8_t> out = {kFieldMessageType, kNotificationInd, kFieldTransactionId};
  AppendText(out, s.compact_mms_url ? StringPrintf("%03X", fields.message_number & 0xFFF)
                                    : StringPrintf("%08X", fields.message_number));
  out.push_back(kFieldVersion);
  out.push_back(fields.version);
  if (!fields.from.empty() && !s.short_mms_notification && !s.mms_notification_no_sender) {
    AppendFromField(out, fields.from);
  }
  if (!s.short_mms_notification && !s.mms_notification_no_subject) {
    const std::vector<uint8_t> subject = CopiedField(fields.pdu, kFieldSubject);
    if (subject.size() > 2) Append(out, subject);
  }
  if (fields.message_class != 0) {
    out.push_back(kFieldMessageClass);
    out.push_back(fields.message_class);
  } else {
    const std::vector<uint8_t> cls = CopiedField(fields.pdu, kFieldMessageClass);
    if (!cls.empty()) {
      Append(out, cls);
    } else {
      out.push_back(kFieldMessageClass);
      out.push_back(kPersonal);
    }
  }
  out.push_back(kFieldMessageSize);
  EncodeWspLongInteger(fields.size, out);
  const uint8_t expiry[] = {kFieldExpiry, 0x05, 0x81, 0x03, 0x09, 0x3A, 0x80};
  Append(out, expiry);
  out.push_back(kFieldContentLocation);
  AppendText(out, fields.content_location);
  if (out.size() > kNotificationMax) return {};
  return out;
}

std::string BuildMmsPushText(uint8_t transaction_byte, std::span<const uint8_t> pdu) {
  if (pdu.empty()) return {};
  std::string hex = HexByte(transaction_byte) + "06";
  if (Relay().settings.nokia3510_compatible) {
    std::vector<uint8_t> type(kMmsContentType.begin(), kMmsContentType.end());
    type.push_back(0);
    hex += HexByte(static_cast<uint8_t>(type.size() + 2)) + OctetsHex(type);
  } else {
    hex += "03BE";
  }
  hex += "AF84";
  hex += OctetsHex(pdu);
  if (hex.size() > kPushTextMax) return {};
  return hex;
}

void BuildPushHeadersRelay(std::string& hex, std::string_view content_type_hex) {
  const std::string uri = GatewayIniString("GORVAN", "WAPPushInitiatorURI", "", 250);
  const std::string flag = GatewayIniString("GORVAN", "WAPPushFlag", "", 50);
  size_t length = content_type_hex.size() / 2;
  if (!uri.empty()) length += uri.size() + 2;
  if (!flag.empty()) length += 2;
  hex += HexByte(static_cast<uint8_t>(length));
  hex += content_type_hex;
  if (!uri.empty()) {
    hex += "B1";
    hex += OctetsHex(std::span(reinterpret_cast<const uint8_t*>(uri.data()), uri.size()));
    hex += "00";
  }
  if (!flag.empty()) {
    hex += "B4";
    const bool two_hex = flag.size() == 2 && std::isxdigit(static_cast<unsigned char>(flag[0])) &&
                         std::isxdigit(static_cast<unsigned char>(flag[1]));
    if (flag.size() == 1) {
      hex += '0';
      hex += flag;
    } else if (two_hex) {
      hex += flag;
    } else {
      hex += "00";
    }
  }
}

// ---- Queue files ----

std::string PpgQueueDirectory() {
  return ProgramSubDirectory(kPpgQueueDirectory);
}

std::string IpNotifyDirectory() {
  return ProgramSubDirectory(kIpNotifyDirectory);
}

std::string FormatPpgQueueEntry(const PpgQueueEntry& entry) {
  SpoolText t;
  t.Section(kPpgSection)
      .Key(kPpgPhoneNumberKey, entry.phone_number)
      .Key(kPpgContentTypeKey, entry.content_type);
  if (!entry.x_wap_application_id.empty()) {
    t.Key(kPpgApplicationIdKey, entry.x_wap_application_id);
  }
  t.Key(kPpgDataKey, entry.data);
  return t.str();
}

std::optional<PpgQueueEntry> ParsePpgQueueEntry(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!ParseQueueEntry(text, kPpgSection, pairs)) return std::nullopt;
  const std::string* phone = FindPair(pairs, kPpgPhoneNumberKey);
  const std::string* data = FindPair(pairs, kPpgDataKey);
  if (!phone || phone->empty() || !data) return std::nullopt;
  PpgQueueEntry entry;
  entry.phone_number = *phone;
  entry.data = *data;
  const std::string* type = FindPair(pairs, kPpgContentTypeKey);
  if (type) entry.content_type = *type;
  const std::string* app = FindPair(pairs, kPpgApplicationIdKey);
  entry.x_wap_application_id = app ? *app : std::string();
  return entry;
}

std::optional<std::string> WritePpgQueueEntry(const PpgQueueEntry& entry) {
  // Named at the commit of the thread's batch, after the stored message.
  return CreateQueueFileNamedAtCommit(PpgQueueDirectory(), FormatPpgQueueEntry(entry), nullptr,
                                      nullptr);
}

std::string FormatIpNotifyEntry(const IpNotifyEntry& entry) {
  SpoolText t;
  t.Section(kIpNotifySection)
      .Key(kIpNotifyPhoneNumberKey, entry.phone_number)
      .Key(kIpNotifyOriginalRecipientKey, entry.original_recipient)
      .Key(kIpNotifyPushDataKey, entry.push_data)
      .Key(kIpNotifyMessageIdKey, entry.message_id);
  return t.str();
}

std::optional<IpNotifyEntry> ParseIpNotifyEntry(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!ParseQueueEntry(text, kIpNotifySection, pairs)) return std::nullopt;
  const std::string* phone = FindPair(pairs, kIpNotifyPhoneNumberKey);
  const std::string* push = FindPair(pairs, kIpNotifyPushDataKey);
  if (!phone || phone->empty() || !push) return std::nullopt;
  IpNotifyEntry entry;
  entry.phone_number = *phone;
  entry.push_data = *push;
  if (const std::string* v = FindPair(pairs, kIpNotifyOriginalRecipientKey)) {
    entry.original_recipient = *v;
  }
  if (const std::string* v = FindPair(pairs, kIpNotifyMessageIdKey)) entry.message_id = *v;
  return entry;
}

std::optional<std::string> WriteIpNotifyEntry(const IpNotifyEntry& entry) {
  // Named at the commit of the thread's batch, after the stored message.
  return CreateQueueFileNamedAtCommit(IpNotifyDirectory(), FormatIpNotifyEntry(entry), nullptr,
                                      nullptr, "ipn");
}

std::vector<PushSmsSegment> SegmentPushText(std::string_view push_text, uint8_t transaction_byte) {
  std::vector<PushSmsSegment> out;
  if (push_text.empty()) return out;
  // One SMS cannot carry more than kSinglePushSmsMax characters: a longer
  // text is segmented even when long messages are to go as they are.
  const bool as_is = Relay().settings.send_long_messages_as_is;
  if (push_text.size() <= kPushSingleMax || (as_is && push_text.size() <= kSinglePushSmsMax)) {
    out.push_back({std::string(push_text), std::string(kPushSmsUdh)});
    return out;
  }
  const size_t count = (push_text.size() - 1) / kPushSegmentChars + 1;
  if (count > 255) return out;
  for (size_t i = 1; i <= count; ++i) {
    PushSmsSegment seg;
    seg.data = std::string(push_text.substr((i - 1) * kPushSegmentChars, kPushSegmentChars));
    seg.udh = std::string(kPushSegmentUdhHead) + HexByte(transaction_byte) +
              HexByte(static_cast<uint8_t>(count)) + HexByte(static_cast<uint8_t>(i));
    out.push_back(std::move(seg));
  }
  return out;
}

std::string FormatRelaySmsQueueFile(std::string_view submitted_by, std::string_view phone_number,
                                    std::string_view sender_override, const PushSmsSegment& sms,
                                    const ExtraParameters* extra) {
  uint8_t dcs = Relay().settings.binary_dcs;
  if (dcs == 0) dcs = 0xF5;
  SpoolText t;
  t.Section("SMS")
      .Key("SubmittedBy", submitted_by)
      .Key("SubmitUser", "internalsys-plenko")
      .Key("PhoneNumber", phone_number);
  if (!sender_override.empty()) t.Key("Sender", sender_override);
  t.Key("Data", sms.data).Key("UDH", sms.udh).Key("pid", "00").Key("dcs", HexByte(dcs));
  t.Key("Binary", "1");
  if (extra) {
    // Only the parameters the gateway hands over pass on: its sender and the
    // names of its ExtraHttpArgList. Anything else could set keys of the
    // queue file that the relay does not mean to set.
    std::vector<std::string> names =
        ParseExtraHttpArgList(GatewayIniString("GORVAN", "ExtraHttpArgList", "", 1024));
    names.emplace_back("SENDER");
    for (const std::string& p : *extra) {
      const size_t eq = p.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      const std::string_view name = std::string_view(p).substr(0, eq);
      if (std::none_of(names.begin(), names.end(), [&](const std::string& allowed) {
            return platform::EqualsNoCase(allowed, name);
          })) {
        continue;
      }
      t.Line(p);
    }
  }
  return t.str();
}

// ---- The channel ----

int SendPushThroughChannel(const MmsDelivery& delivery, std::string_view normalised_number,
                           std::string_view recipient_address, uint8_t transaction_byte,
                           std::string_view push_text, const PushChannelOptions& options) {
  if (push_text.empty() || normalised_number.empty()) return 0;
  const std::string number(normalised_number);
  auto book = [&](std::string_view file, const RelaySmsDetails* sms, bool charge) {
    WriteDeliveryLog(delivery, options.log_type, number, delivery.store_path, file);
    if (charge) ChargeDelivery(delivery, number, delivery.store_path, sms, options.accounting_type);
  };

  // What the status file says of this recipient is written before its
  // notification can leave.
  if (!GetPushProxyGatewayURL().empty()) {
    FlushMessageStatus();
    PpgQueueEntry entry;
    entry.phone_number = number;
    entry.content_type = options.ppg_content_type;
    entry.x_wap_application_id = options.ppg_application_id;
    entry.data = options.ppg_data.empty() ? PduOfPushText(push_text) : options.ppg_data;
    if (!WritePpgQueueEntry(entry)) return 0;
    book("", nullptr, true);
    return 1;
  }

  if (FindIPNotifyAddress(number)) {
    FlushMessageStatus();
    IpNotifyEntry entry;
    entry.phone_number = number;
    entry.original_recipient = std::string(CutAtTypeNoCase(recipient_address));
    entry.push_data = std::string(push_text);
    if (options.announces_stored_message) entry.message_id = std::string(delivery.store_path);
    const std::optional<std::string> path = WriteIpNotifyEntry(entry);
    if (!path) return 0;
    book(FileNameOf(*path), nullptr, true);
    return 1;
  }

  const bool per_account = Relay().settings.separate_user_queues && IsVASPAccount(delivery.account);
  const std::string dir = per_account ? GetSMSQueueDir(delivery.account) : GetSMSQueueDir();
  // Segments are named after the recipient and the reference (the
  // transaction byte), and a name still queued is never replaced: the
  // reference is one that none of the recipient's queued segments uses, and
  // none that another message being written holds; this one is held until
  // its segments are named.
  std::string text(push_text);
  uint8_t reference = transaction_byte;
  std::vector<PushSmsSegment> segments = SegmentPushText(text, reference);
  const bool hold =
      segments.size() > 1 && options.write_notify_entries && !delivery.store_path.empty();
  std::optional<uint8_t> free;
  if (segments.size() > 1) {
    free = FreeSegmentReferenceRelay(dir, number, transaction_byte);
    if (free && *free != reference && text.size() >= 2) {
      reference = *free;
      text.replace(0, 2, HexByte(reference));
      segments = SegmentPushText(text, reference);
    } else if (!free) {
      WriteDebugLogRelay("DeliverMMSMessage",
                         "No free segment name for " + number +
                             (hold ? ": notification kept for a later pass" : ": push not sent"));
      if (hold) {
        WriteNotifyInfo(delivery.store_path, number, text, reference,
                        IsVASPAccount(delivery.account) ? delivery.account : std::string_view());
        FlushMessageStatus();
        HoldNotificationRelay(delivery.store_path, number);
      }
      WriteDeliveryLog(delivery, options.log_type, number, delivery.store_path, "");
      return 0;
    }
  }
  if (options.write_notify_entries && !delivery.store_path.empty()) {
    WriteNotifyInfo(delivery.store_path, number, text, reference,
                    IsVASPAccount(delivery.account) ? delivery.account : std::string_view());
  }
  FlushMessageStatus();
  const bool sms_account = !delivery.from_email && StartsWithNoCase(delivery.account, "SMS:");
  uint8_t dcs = Relay().settings.binary_dcs;
  if (dcs == 0) dcs = 0xF5;
  std::vector<std::string> contents;
  for (const PushSmsSegment& segment : segments) {
    contents.push_back(FormatRelaySmsQueueFile(delivery.submitted_by, number,
                                               delivery.sender_override, segment, delivery.extra));
  }
  const std::vector<std::optional<std::string>> paths =
      contents.size() == 1
          ? std::vector<std::optional<std::string>>{
                CreateQueueFileNamedAtCommit(dir, contents[0], nullptr, nullptr)}
          : CreateSegmentQueueFiles(dir, number, reference, contents);
  if (free) {
    QueueFileCommitBatch::AfterNaming(
        [dir, number, held = *free] { ReleaseSegmentReferenceRelay(dir, number, held); });
  }
  int written = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::optional<std::string>& path = paths[i];
    if (!path) continue;
    RelaySmsDetails details;
    details.binary = true;
    details.dcs = dcs;
    details.udh = segments[i].udh;
    details.data = segments[i].data;
    book(FileNameOf(*path), sms_account ? &details : nullptr, sms_account || written == 0);
    ++written;
  }
  return written;
}

// ---- The step of DeliverMMSMessage ----

bool WriteStoredMms(const std::string& path, std::span<const uint8_t> header,
                    std::span<const uint8_t> body) {
  const std::string dir = path.substr(0, path.find_last_of('/'));
  platform::EnsureDirectory(dir);
  std::string content(header.begin(), header.end());
  content.append(body.begin(), body.end());
  // Made whole before it has its name (a file made ahead when one is
  // ready), and on stable storage before the submission is answered.
  std::optional<platform::NewFile> made = platform::NewFile::CreateWithContent(dir, content);
  if (made && made->Publish(path)) {
    return CommitNewFile(made->file().ReleaseDescriptor(), dir, true);
  }
  if (!made || errno != EEXIST) return false;
  // A message number used before: its file is written anew.
  made.reset();
  std::optional<platform::ShareFile> file =
      platform::ShareFile::Open(path, platform::FileAccess::kReadWrite, platform::kShareReadWrite,
                                platform::FileDisposition::kCreateAlways);
  if (!file || !file->Write(content)) return false;
  return CommitNewFile(file->ReleaseDescriptor(), dir);
}

void RemoveStoredMms(std::string_view store_path) {
  const std::optional<std::string> mms = StoredMmsPath(store_path);
  const std::optional<std::string> status = MessageStatusPath(store_path);
  if (mms) ::unlink(mms->c_str());
  if (status) ::unlink(status->c_str());
}

void StoreAndNotifyMms(MmsDelivery& delivery) {
  // The status file is written once for what storing and notifying record
  // (and again only before a further recipient's notification leaves).
  MessageStatusBatch status(delivery.store_path);
  const std::optional<std::string> path = StoredMmsPath(delivery.store_path);
  const bool local = LocalNumberConversionApplies(delivery);
  const std::vector<uint8_t> header = BuildStoredMmsHeader(delivery, local);
  if (!path || header.empty() || !WriteStoredMms(*path, header, MmsBody(delivery.pdu))) {
    std::fprintf(stderr, "Error creating file %s\r\n",
                 path ? path->c_str() : std::string(delivery.store_path).c_str());
    delivery.store_failed = true;
    return;
  }
  const uint64_t size = header.size() + MmsBody(delivery.pdu).size();
  const std::string_view sender = delivery.sender.empty() ? delivery.account : delivery.sender;
  WriteMessageInfo(delivery.store_path, sender, MessageSubjectForStatus(delivery.pdu),
                   delivery.message_id, HeaderValueIs(delivery.pdu, kFieldDeliveryReport, 0x80),
                   delivery.account);
  NotifyPhoneRecipients(delivery, size);
}

void NotifyPhoneRecipients(MmsDelivery& delivery, uint64_t stored_size) {
  if (!delivery.recipients) return;
  const bool local = LocalNumberConversionApplies(delivery);
  const std::string from = StoredFromText(delivery, local);
  const uint32_t size = NotifiedMessageSize(stored_size);
  // The entries may be rewritten by the channel's callers: walk a copy.
  const std::vector<std::string> entries = *delivery.recipients;
  for (const std::string& entry : entries) {
    const RecipientEntryParts parts = SplitRecipientEntry(entry);
    if (parts.listed_only) continue;
    const std::string_view address = parts.address.substr(0, kNotifyAddressMax);
    if (address.empty() || !HasPlmnType(address)) continue;
    const uint8_t transaction = NextConcatReference();
    const std::string given(CutAtTypeNoCase(address));
    std::string number = given;
    NormalizePhoneNumber(delivery.account, number);
    const uint8_t version = RecipientMmsVersion(number, delivery.users);
    SetRecipientPending(delivery.store_path, given, version);
    const std::string url = BuildContentLocationUrl(delivery.host_name, delivery.store_path, given);
    NotificationFields fields;
    fields.message_number = delivery.message_number;
    fields.version = version;
    fields.from = from;
    fields.pdu = delivery.pdu;
    fields.size = size;
    fields.content_location = url;
    const std::vector<uint8_t> notification = BuildMmsNotificationInd(fields);
    if (notification.empty()) continue;
    PushChannelOptions options;
    options.ppg_data = OctetsHex(notification);
    options.write_notify_entries = true;
    SendPushThroughChannel(delivery, number, given, transaction,
                           BuildMmsPushText(transaction, notification), options);
  }
}

}  // namespace gw
