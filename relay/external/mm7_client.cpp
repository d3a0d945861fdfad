#include "relay/external/mm7_client.h"

#include <algorithm>
#include <cstring>

#include "core/base64.h"
#include "core/http_client.h"
#include "core/http_message.h"
#include "core/net_connection.h"
#include "core/strings.h"
#include "core/wsp_values.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_text.h"
#include "relay/core/relay_texts.h"
#include "relay/core/relay_utils.h"
#include "relay/delivery/relay_accounting.h"
#include "relay/delivery/relay_routing.h"
#include "relay/external/mm4_client.h"
#include "relay/external/mm7_tracking.h"
#include "relay/external/smtp_out.h"

namespace gw {

namespace {

constexpr const char* kLog = "SendMM7Message";
constexpr const char* kCrLf = "\r\n";

std::string RouteText(const std::string& ini, std::string_view key, size_t max,
                      std::string_view def = "") {
  return platform::GetProfileString(ini, "VASP", key, def, max + 1);
}

bool RouteBool(const std::string& ini, std::string_view key) {
  return IsTrueSetting(platform::GetProfileString(ini, "VASP", key, "No", 100));
}

std::string Escaped(std::string_view text, size_t max = kMm7AddressMax + 1) {
  std::string out(text);
  EscapeXmlText(out, max);
  return out;
}

std::string Mm7Id(const Mm7Settings& s, std::string_view id) {
  return Mm7SchemaGroupOf(s.schema) == Mm7SchemaGroup::kOldStyle ? EscapeMessageID(id)
                                                                 : std::string(id);
}

}  // namespace

Mm7Settings ReadMm7Settings(const VaspRouteSettings& route) {
  Mm7Settings s;
  const std::string& ini = route.ini_path;
  s.version = RouteText(ini, "MM7Version", kMm7VersionMax);
  if (s.version.empty()) s.version = kMm7DefaultVersion;
  s.schema = RouteText(ini, "MM7Schema", kMm7SchemaMax);
  if (s.schema.empty()) s.schema = kMm7DefaultSchema;
  s.deliver_req = RouteBool(ini, "mm7DeliverReq");
  s.submit_req = RouteBool(ini, "mm7SubmitReq");
  s.vaspid = RouteText(ini, "VASPID", kMm7SettingMax);
  s.vasid = RouteText(ini, "VASID", kMm7SettingMax);
  s.service_code = RouteText(ini, "ServiceCode", kMm7SettingMax);
  s.reverse_charging = RouteBool(ini, "ReverseCharging");
  s.first_hop = route.first_hop;
  const std::string extra = RouteText(ini, "ExtraHeader", kMm7ExtraHeaderMax);
  if (!extra.empty()) s.extra_header = UnescapeLineBreaksRelay(extra);
  s.additional = platform::GetProfileSection(ini, "AdditionalSettings");
  return s;
}

Mm7SchemaGroup Mm7SchemaGroupOf(std::string_view schema) {
  const std::string base = kMm7SchemaBase;
  for (const char* v : {"REL-5-MM7-1-0", "REL-5-MM7-1-1"}) {
    if (platform::EqualsNoCase(schema, base + v)) return Mm7SchemaGroup::kOldStyle;
  }
  for (const char* v : {"REL-5-MM7-1-4", "REL-6-MM7-1-1"}) {
    if (platform::EqualsNoCase(schema, base + v)) return Mm7SchemaGroup::kTimeStamp;
  }
  return Mm7SchemaGroup::kPlain;
}

Mm7Request ChooseMm7Request(uint8_t message_type, const Mm7Settings& s) {
  if (message_type == kMmsTypeDeliveryInd) return Mm7Request::kDeliveryReport;
  if (message_type == kMmsTypeReadRecInd || message_type == kMmsTypeReadOrigInd) {
    return Mm7Request::kReadReply;
  }
  if (s.deliver_req) return Mm7Request::kDeliver;
  if (s.submit_req) return Mm7Request::kSubmit;
  return message_type == kMmsTypeRetrieveConf ? Mm7Request::kDeliver : Mm7Request::kSubmit;
}

std::string Mm7AddressElement(std::string_view address, bool line_end,
                              std::string_view attributes) {
  const char* name = "Number";
  std::string_view text = address;
  if (address.find('@') == std::string_view::npos) {
    text = CutAtTypeNoCase(address);
    const auto limit =
        static_cast<size_t>(std::max<long>(0, Relay().settings.short_code_max_length));
    if (!text.empty() && text[0] != '+' && text.size() <= limit) name = "ShortCode";
  } else {
    name = "RFC2822Address";
  }
  std::string out = "<" + std::string(name) + std::string(attributes) + ">";
  out += Escaped(text);
  out += "</" + std::string(name) + ">";
  if (line_end) out += kCrLf;
  return out;
}

std::string BuildMm7RecipientsBlock(const VaspBatch& batch) {
  const auto& s = batch.settings;
  const auto& entry = batch.entry;
  std::string out = "<Recipients>\r\n";
  auto in_batch = [&](std::string_view address) {
    for (size_t i = batch.first; i <= batch.last && i < entry.recipients.size(); ++i) {
      if (platform::EqualsNoCase(entry.recipients[i], address)) return true;
    }
    return false;
  };
  if (s.support_cc && !s.force_bcc && !entry.mm1_recips.empty()) {
    std::vector<std::string_view> shown;
    for (const char* kind : {"TO:", "CC:"}) {
      const std::string_view tag =
          std::string_view(kind).substr(0, std::string_view(kind).size() - 1);
      for (const std::string& line : entry.mm1_recips) {
        if (line.rfind(kind, 0) != 0) continue;
        const std::string_view address = std::string_view(line).substr(std::strlen(kind));
        shown.push_back(address);
        const char* open = tag == "TO" ? "<To>\r\n" : "<Cc>\r\n";
        const char* close = tag == "TO" ? "</To>\r\n" : "</Cc>\r\n";
        out += open;
        out += Mm7AddressElement(address, true, in_batch(address) ? "" : " displayOnly=\"true\"");
        out += close;
      }
    }
    for (size_t i = batch.first; i <= batch.last && i < entry.recipients.size(); ++i) {
      bool listed = false;
      for (std::string_view a : shown)
        listed = listed || platform::EqualsNoCase(a, entry.recipients[i]);
      if (listed) continue;
      out += "<Bcc>\r\n" + Mm7AddressElement(entry.recipients[i], true) + "</Bcc>\r\n";
    }
  } else {
    out += s.force_bcc ? "<Bcc>\r\n" : "<To>\r\n";
    for (size_t i = batch.first; i <= batch.last && i < entry.recipients.size(); ++i) {
      out += Mm7AddressElement(entry.recipients[i], true);
    }
    out += s.force_bcc ? "</Bcc>\r\n" : "</To>\r\n";
  }
  out += "</Recipients>\r\n";
  return out;
}

std::optional<uint8_t> MmsHeaderByte(std::span<const uint8_t> pdu, uint8_t field) {
  std::vector<uint8_t> value;
  if (!FindMmsHeader(pdu, field, value, 64) || value.size() < 2) return std::nullopt;
  return value[1];
}

std::string VaspBatchSubject(const VaspBatch& batch, bool escape) {
  std::string subject = GetVaspSubject(batch.entry.message);
  if (batch.settings.force_sender_address && batch.settings.embed_sender_address) {
    EmbedSenderAddress(batch.entry.sender_address, subject);
  }
  return escape ? Escaped(subject) : subject;
}

std::string WrapMm7Envelope(const Mm7Settings& s, std::string_view transaction_id,
                            std::string_view request_element) {
  const std::string p = s.first_hop ? "soap-env" : "env";
  std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
  d += "<" + p + ":Envelope xmlns:" + p + "=\"" + kSoapEnvelopeNamespace + "\"";
  if (s.first_hop) {
    d += std::string(" xmlns:xsi=\"") + kXmlSchemaInstanceNamespace + "\" xsi:schemaLocation=\"" +
         kSoapEnvelopeNamespace + " soap-envelope.xsd\"";
  }
  d += ">\r\n";
  d += "<" + p + ":Header>\r\n";
  d += "<TransactionID xmlns=\"" + Escaped(s.schema) + "\" " + p + ":mustUnderstand=\"1\">";
  d += Escaped(Mm7Id(s, transaction_id)) + "</TransactionID>\r\n";
  d += "</" + p + ":Header>\r\n";
  d += "<" + p + ":Body>\r\n";
  d += request_element;
  d += "</" + p + ":Body>\r\n";
  d += "</" + p + ":Envelope>\r\n";
  return d;
}

namespace {

// The Sender element of a report: the reported message's sender. A report
// on a VASP's message that named no sender address, or the one the VASP's
// account gives its messages, is addressed to the account, which is no
// address: the VASP is named by the sender address its account gives its
// messages, else by its account's name as the VASP's code.
std::string Mm7ReportSenderElement(std::string_view sender) {
  const std::string_view address = CutAtTypeNoCase(sender);
  if (!IsVASPAccount(address)) return Mm7AddressElement(sender, true);
  std::string own;
  bool forced = false;
  if (GetVASPAccountSender(address, own, forced) && !own.empty()) {
    return Mm7AddressElement(own, true);
  }
  return "<ShortCode>" + Escaped(address.substr(5)) + "</ShortCode>\r\n";
}

}  // namespace

std::string BuildMm7ReportDocument(const VaspBatch& batch, const Mm7Settings& s, bool read_reply,
                                   std::string_view transaction_id,
                                   const platform::LocalTime& utc) {
  const std::string element = read_reply ? "ReadReplyReq" : "DeliveryReportReq";
  const Mm7SchemaGroup group = Mm7SchemaGroupOf(s.schema);
  const std::string& first =
      batch.first < batch.entry.recipients.size() ? batch.entry.recipients[batch.first] : "";
  std::string r = "<" + element + " xmlns=\"" + Escaped(s.schema) + "\">\r\n";
  r += "<MM7Version>" + Escaped(s.version) + "</MM7Version>\r\n";
  r += "<MessageID>" + Escaped(Mm7Id(s, batch.entry.message_id)) + "</MessageID>\r\n";
  r += "<Recipient>\r\n" + Mm7AddressElement(batch.entry.sender_address, true) + "</Recipient>\r\n";
  r += "<Sender>\r\n" + Mm7ReportSenderElement(first) + "</Sender>\r\n";
  const std::string stamp = StringPrintf("%04u-%02u-%02uT%02u:%02u:%02uZ", utc.year, utc.month,
                                         utc.day, utc.hour, utc.minute, utc.second);
  if (read_reply || group == Mm7SchemaGroup::kTimeStamp) {
    r += "<TimeStamp>" + stamp + "</TimeStamp>\r\n";
  } else {
    r += "<Date>" + stamp + "</Date>\r\n";
  }
  const char* status = "Indeterminate";
  if (read_reply) {
    const auto v = MmsHeaderByte(batch.entry.message, 0x9B);
    if (v == 0x80) status = "Read";
    if (v == 0x81) status = "Deleted";
  } else {
    const auto v = MmsHeaderByte(batch.entry.message, 0x95);
    if (v == 0x80) status = "Expired";
    if (v == 0x81) status = "Retrieved";
    if (v == 0x82) status = "Rejected";
  }
  r += StringPrintf("<MMStatus>%s</MMStatus>\r\n<StatusText>%s</StatusText>\r\n", status, status);
  r += "</" + element + ">\r\n";
  return WrapMm7Envelope(s, transaction_id, r);
}

std::string BuildMm7SubmitDocument(const VaspBatch& batch, const Mm7Settings& s, bool deliver,
                                   std::string_view transaction_id, std::string_view subject,
                                   bool& asks_report) {
  const Mm7SchemaGroup group = Mm7SchemaGroupOf(s.schema);
  const std::span<const uint8_t> pdu = batch.entry.message;
  asks_report = false;
  const std::string element = deliver ? "DeliverReq" : "SubmitReq";
  std::string r = "<" + element + " xmlns=\"" + Escaped(s.schema) + "\">\r\n";
  r += "<MM7Version>" + Escaped(s.version) + "</MM7Version>\r\n";
  const auto priority = MmsHeaderByte(pdu, 0x8F);
  auto priority_element = [&]() -> std::string {
    if (priority == 0x80) return "<Priority>Low</Priority>\r\n";
    if (priority == 0x81) return "<Priority>Normal</Priority>\r\n";
    if (priority == 0x82) return "<Priority>High</Priority>\r\n";
    return "";
  };
  if (deliver) {
    if (!batch.sender.empty()) {
      r += "<Sender>\r\n" + Mm7AddressElement(batch.sender, true) + "</Sender>\r\n";
    }
    r += BuildMm7RecipientsBlock(batch);
    r += priority_element();
  } else {
    r += "<SenderIdentification>\r\n";
    if (!s.vaspid.empty()) r += "<VASPID>" + Escaped(s.vaspid) + "</VASPID>\r\n";
    if (!s.vasid.empty()) r += "<VASID>" + Escaped(s.vasid) + "</VASID>\r\n";
    if (!batch.sender.empty()) {
      r += "<SenderAddress>";
      r += group == Mm7SchemaGroup::kOldStyle ? Escaped(CutAtTypeNoCase(batch.sender))
                                              : Mm7AddressElement(batch.sender, false);
      r += "</SenderAddress>\r\n";
    }
    r += "</SenderIdentification>\r\n";
    r += BuildMm7RecipientsBlock(batch);
    if (!s.service_code.empty())
      r += "<ServiceCode>" + Escaped(s.service_code) + "</ServiceCode>\r\n";
    const auto message_class = MmsHeaderByte(pdu, 0x8A);
    if (message_class == 0x81) r += "<MessageClass>Advertisement</MessageClass>\r\n";
    if (message_class == 0x82) r += "<MessageClass>Informational</MessageClass>\r\n";
    if (message_class == 0x83) r += "<MessageClass>Auto</MessageClass>\r\n";
    const bool old_style = group == Mm7SchemaGroup::kOldStyle;
    const auto report = MmsHeaderByte(pdu, 0x86);
    if (report == 0x80) {
      r += "<DeliveryReport>True</DeliveryReport>\r\n";
      asks_report = true;
    } else if (report == 0x81 && !old_style) {
      r += "<DeliveryReport>False</DeliveryReport>\r\n";
    }
    const auto read_reply = MmsHeaderByte(pdu, 0x90);
    if (read_reply == 0x80) {
      r += "<ReadReply>True</ReadReply>\r\n";
    } else if (read_reply == 0x81 && !old_style) {
      r += "<ReadReply>False</ReadReply>\r\n";
    }
    r += priority_element();
  }
  r += "<Subject>" + std::string(subject) + "</Subject>\r\n";
  if (!deliver && s.reverse_charging) r += "<ChargedParty>Recipient</ChargedParty>\r\n";
  r += "<Content href=\"cid:mms_cid\" />\r\n";
  if (!deliver) {
    for (const auto& [key, value] : s.additional) {
      if (key.empty()) continue;
      const std::string name = Escaped(key);
      if (value.empty()) {
        r += "<" + name + "/>\r\n";
      } else {
        r += "<" + name + ">" + Escaped(value) + "</" + name + ">\r\n";
      }
    }
  }
  r += "</" + element + ">\r\n";
  return WrapMm7Envelope(s, transaction_id, r);
}

std::optional<MimeEntity> ConvertMm7Content(std::span<const uint8_t> pdu,
                                            std::string_view boundary) {
  const auto entry = WrapMmsContentEntry(pdu);
  if (!entry) return std::nullopt;
  auto mime = ConvertMMSToMIME(*entry, boundary);
  if (!mime || mime->content_type.empty() || mime->body.empty()) return std::nullopt;
  return mime;
}

std::string BuildMm7MultipartBody(std::string_view boundary, std::string_view content_id,
                                  std::string_view soap, const MimeEntity& content,
                                  bool single_level) {
  std::string b;
  b.reserve(soap.size() + content.body.size() + content.headers.size() + 512);
  b += "--" + std::string(boundary) + kCrLf;
  b += "Content-Type: text/xml; charset=utf-8\r\n";
  b += "Content-ID: <" + std::string(content_id) + ">\r\n";
  b += kCrLf;
  b += soap;
  b += kCrLf;
  if (!single_level) {
    b += "--" + std::string(boundary) + kCrLf;
    b += "Content-Type: " + content.content_type + kCrLf;
    b += "Content-ID: <mms_cid>\r\n";
    b += content.headers;
    b += kCrLf;
  }
  b += content.body;
  b += kCrLf;
  if (!single_level) b += "--" + std::string(boundary) + "--\r\n";
  return b;
}

VaspHttpTarget ParseVaspHttpTarget(const VaspRouteSettings& settings) {
  VaspHttpTarget t;
  t.ssl = settings.use_ssl;
  std::string_view server = settings.server;
  size_t cut = server.find('/');
  if (cut == std::string_view::npos) cut = server.find('\\');
  t.host_port = std::string(server.substr(0, cut));
  if (cut != std::string_view::npos) t.path = std::string(server.substr(cut + 1));
  int port = t.ssl ? 443 : 80;
  SplitHostPort(t.host_port, t.host, port);
  t.port = port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : (t.ssl ? 443 : 80);
  return t;
}

std::string BuildVaspHttpHeader(const VaspHttpTarget& target, const VaspRouteSettings& settings,
                                std::optional<std::string_view> soap_action,
                                std::string_view content_type, size_t body_length,
                                std::string_view extra_header) {
  std::string h = "POST /" + target.path + " HTTP/1.1\r\n";
  if (!settings.user_name.empty()) {
    h += "Authorization: Basic " +
         EncodeBase64Buffer(settings.user_name + ":" + settings.password) + kCrLf;
  }
  h += "Host: " + target.host_port + kCrLf;
  if (soap_action) h += "SOAPAction: " + std::string(*soap_action) + kCrLf;
  h += StringPrintf("Content-Length: %zu\r\n", body_length);
  h += "Content-Type: " + std::string(content_type) + kCrLf;
  h += "Connection: close\r\n";
  if (!extra_header.empty()) h += std::string(extra_header) + kCrLf;
  h += kCrLf;
  return h;
}

std::string_view HttpAnswerStatus(std::string_view answer) {
  const size_t line_end = answer.find_first_of("\r\n");
  std::string_view line = answer.substr(0, line_end);
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return {};
  line = SkipSpaces(line.substr(blank + 1));
  return line.substr(0, line.find(' '));
}

std::optional<std::string> PostVaspHttpRequest(VaspBatch& batch, const VaspHttpTarget& target,
                                               std::string_view header, std::string_view body) {
  std::optional<platform::Socket> socket =
      InetServerConnect(target.host, target.port, GetBindAddressTextRelay());
  if (!socket) {
    VaspMarkRetry(batch, "mm7 - unable to connect to server " + target.host_port);
    return std::nullopt;
  }
  RelayState& relay = Relay();
  const SslLibrary* ssl = target.ssl && relay.ssl_available ? relay.ssl : nullptr;
  Connection connection(std::move(*socket), ssl);
  if (ssl != nullptr) {
    std::string message;
    if (!connection.StartClientSsl(message)) {
      if (!message.empty()) WriteDebugLogRelay(kLog, message);
      VaspMarkRetry(batch,
                    "mm7 - unable to negotiate SSL/TLS connection with server " + target.host_port);
      return std::nullopt;
    }
    WriteDebugLogRelay(kLog, "SSL OK");
    if (!message.empty()) WriteDebugLogRelay(kLog, message);
  }
  WriteDebugLogRelay(kLog, MaskCredentials(header));
  WriteDebugLogRelay(kLog, body.substr(0, 4096));
  std::string answer;
  if (!connection.Send(header) || !connection.Send(body) ||
      HttpResponseWait(connection, answer, false, relay.stop, batch.settings.http_timeout) == 0) {
    connection.Close();
    VaspMarkRetry(batch, "mm7 - timeout waiting for response");
    return std::nullopt;
  }
  connection.Close();
  if (HttpAnswerStatus(answer).substr(0, 1) != "2") {
    WriteDebugLogRelay(kLog, "mm7 - got unknown response");
    VaspMarkRetry(batch, answer.substr(0, 4096));
    return std::nullopt;
  }
  return answer;
}

void LowerVaspMaxRecips(const VaspRouteSettings& settings, std::string_view answer) {
  platform::WriteProfileString(settings.ini_path, "VASP", "MaxRecips", std::string_view("1"));
  WriteDebugLogRelay(kLog, "mm7 - got status code 3003 - multiple recipients not supported");
  WriteDebugLogRelay(kLog, answer.substr(0, 4096));
}

std::string NewVaspTransactionId() {
  const platform::LocalTime t = platform::LocalNow();
  return StringPrintf("%04d%02d%02d%02d%02d%02d-%08X@%s", t.year, t.month, t.day, t.hour, t.minute,
                      t.second, NextMessageIdRelay(), GetOwnHostName().c_str());
}

std::string NewVaspBoundary() {
  const uint32_t a = NextMessageIdRelay();
  const uint32_t b = NextMessageIdRelay();
  return StringPrintf("---mime-boundary-%08X.%08X---", a, b);
}

void SendMM7Batch(VaspBatch& batch) {
  const Mm7Settings s = ReadMm7Settings(batch.settings);
  const Mm7Request kind = ChooseMm7Request(batch.entry.message_type, s);
  const VaspHttpTarget target = ParseVaspHttpTarget(batch.settings);

  if (kind == Mm7Request::kDeliveryReport || kind == Mm7Request::kReadReply) {
    if (batch.settings.disable_delivery_report) {
      VaspReportDropped(batch, batch.first);
      return;
    }
    const std::string id =
        StringPrintf("%08X-temp@%s", NextMessageIdRelay(), GetOwnHostName().c_str());
    std::string soap = BuildMm7ReportDocument(batch, s, kind == Mm7Request::kReadReply, id,
                                              platform::ToUtcTime(platform::Now()));
    if (batch.settings.strip_white_space) RemoveCRLF(soap);
    const std::string header = BuildVaspHttpHeader(
        target, batch.settings, "\"\"", "text/xml; charset=\"utf-8\"", soap.size(), s.extra_header);
    if (!PostVaspHttpRequest(batch, target, header, soap)) return;
    WriteDebugLogRelay(kLog, "mm7 - got http ok response");
    VaspReportSent(batch, batch.first, static_cast<uint32_t>(soap.size()));
    return;
  }

  const std::string boundary = NewVaspBoundary();
  const bool single = batch.settings.single_level_multipart;
  const auto content = ConvertMm7Content(batch.entry.message, single ? boundary : "");
  if (!content) {
    VaspContentUnreadable(batch, "mm7 - error decoding message");
    return;
  }
  bool asks_report = false;
  std::string soap =
      BuildMm7SubmitDocument(batch, s, kind == Mm7Request::kDeliver, NewVaspTransactionId(),
                             VaspBatchSubject(batch, true), asks_report);
  if (batch.settings.strip_white_space) RemoveCRLF(soap);
  const std::string body = BuildMm7MultipartBody(boundary, s.first_hop ? "mm7-submit" : "mm7_msg",
                                                 soap, *content, single);
  const std::string content_type = "multipart/related; boundary=\"" + boundary +
                                   "\"; type=\"text/xml\"; start=\"" +
                                   (s.first_hop ? "mm7-submit" : "<mm7_msg>") + "\"";
  const std::string header = BuildVaspHttpHeader(target, batch.settings, "\"\"", content_type,
                                                 body.size(), s.extra_header);
  const auto answer = PostVaspHttpRequest(batch, target, header, body);
  if (!answer) return;
  const auto size = static_cast<uint32_t>(body.size());
  std::string id;
  if (GetXmlElementText("MessageID", true, *answer, id, kMm7AnswerIdMax + 1) && !id.empty()) {
    if (Mm7SchemaGroupOf(s.schema) == Mm7SchemaGroup::kOldStyle) id = UnescapeMessageID(id);
    WriteDebugLogRelay(kLog, "mm7 - got MessageID");
    if (asks_report) AddMM7MessageIDTracking(id, batch.entry.message_id);
    for (size_t i = batch.first; i <= batch.last; ++i) VaspRecipientSent(batch, i, size);
    return;
  }
  std::string status;
  GetXmlElementText("StatusCode", true, *answer, status, 64);
  if (status.empty()) {
    // No MM7 status at all (another page, or an answer cut short): the peer's
    // verdict is unknown, so the message is tried again, not given up.
    WriteDebugLogRelay(kLog, "mm7 - got unknown response");
    VaspMarkRetry(batch, answer->substr(0, 4096));
    return;
  }
  if (status.rfind("3003", 0) == 0) {
    LowerVaspMaxRecips(batch.settings, *answer);
    VaspMarkRetry(batch, {});
    return;
  }
  if (status.rfind("1000", 0) == 0) {
    WriteDebugLogRelay(kLog, "mm7 - got status OK (1000)");
    for (size_t i = batch.first; i <= batch.last; ++i) VaspRecipientSent(batch, i, size);
    return;
  }
  std::string reason;
  GetXmlElementText("StatusText", true, *answer, reason, kVaspRejectReasonMax + 1);
  const std::string subject = VaspBatchSubject(batch, false);
  for (size_t i = batch.first; i <= batch.last; ++i) {
    VaspRecipientRejected(batch, i, size, subject, reason);
  }
}

}  // namespace gw
