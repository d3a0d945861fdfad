#include "relay/external/mm7_dialects.h"

#include <cstring>

#include "core/strings.h"
#include "core/xml_reader.h"
#include "platform/os/dir_list.h"
#include "relay/core/relay_logs.h"
#include "relay/delivery/relay_routing.h"
#include "relay/external/mm7_tracking.h"

namespace gw {

namespace {

constexpr const char* kLog = "SendMM7Message";

// A value for one MIME header line: control characters become blanks, so a
// value can never start a header line of its own.
std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return out;
}

// Text for an element or an attribute value: whatever a setting, an address
// or a subject holds, the document stays well-formed.
std::string Xml(std::string_view text) {
  std::string out;
  AppendXmlEscaped(out, text);
  return out;
}

std::string SoapEnvelopeStart() {
  return std::string("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"") + kSoapEnvelopeNamespace +
         "\" xmlns:xsi=\"" + kXmlSchemaInstanceNamespace + "\" xmlns:xsd=\"" + kXmlSchemaNamespace +
         "\">\r\n";
}

// Message class and priority elements of the 3GPP form.
std::string ClassAndPriority(std::span<const uint8_t> pdu) {
  std::string r;
  const auto message_class = MmsHeaderByte(pdu, 0x8A);
  if (message_class == 0x81) r += "<MessageClass>Advertisement</MessageClass>\r\n";
  if (message_class == 0x82) r += "<MessageClass>Informational</MessageClass>\r\n";
  if (message_class == 0x83) r += "<MessageClass>Auto</MessageClass>\r\n";
  const auto priority = MmsHeaderByte(pdu, 0x8F);
  if (priority == 0x80) r += "<Priority>Low</Priority>\r\n";
  if (priority == 0x81) r += "<Priority>Normal</Priority>\r\n";
  if (priority == 0x82) r += "<Priority>High</Priority>\r\n";
  return r;
}

bool FirstElementText(std::string_view answer, std::initializer_list<const char*> names,
                      std::string& out, size_t size) {
  for (const char* name : names) {
    if (GetXmlElementText(name, true, answer, out, size) && !out.empty()) return true;
  }
  out.clear();
  return false;
}

// The answer of the SOAP dialects: a message id sends the batch, a 3003
// status lowers MaxRecips and retries, any other status rejects it, and an
// answer without a status is retried.
void HandleSoapDialectAnswer(VaspBatch& batch, std::string_view answer, bool asks_report,
                             uint32_t size, std::initializer_list<const char*> reason_names) {
  std::string id;
  if (FirstElementText(answer, {"Message-ID", "MessageID"}, id, kMm7AnswerIdMax + 1)) {
    WriteDebugLogRelay(kLog, "mm7 - got MessageID");
    if (asks_report) AddMM7MessageIDTracking(id, batch.entry.message_id);
    for (size_t i = batch.first; i <= batch.last; ++i) VaspRecipientSent(batch, i, size);
    return;
  }
  std::string status;
  if (!FirstElementText(answer, {"Request-Status", "StatusCode"}, status, 64)) {
    // No status at all: the peer's verdict is unknown, the message is tried
    // again.
    WriteDebugLogRelay(kLog, "mm7 - got unknown response");
    VaspMarkRetry(batch, answer.substr(0, 4096));
    return;
  }
  if (status.rfind("3003", 0) == 0) {
    LowerVaspMaxRecips(batch.settings, answer);
    VaspMarkRetry(batch, {});
    return;
  }
  std::string reason;
  FirstElementText(answer, reason_names, reason, kVaspRejectReasonMax + 1);
  const std::string subject = VaspBatchSubject(batch, false);
  for (size_t i = batch.first; i <= batch.last; ++i) {
    VaspRecipientRejected(batch, i, size, subject, reason);
  }
}

// Drops a report queued for a dialect route; true when the entry was one.
bool DropReport(VaspBatch& batch) {
  if (!IsMmsReportType(batch.entry.message_type)) return false;
  VaspReportDropped(batch, batch.first);
  return true;
}

// The submit of the two SOAP dialects.
void SendSoapDialect(VaspBatch& batch, bool ericsson) {
  if (DropReport(batch)) return;
  const Mm7Settings s = ReadMm7Settings(batch.settings);
  const VaspHttpTarget target = ParseVaspHttpTarget(batch.settings);
  const std::string boundary = NewVaspBoundary();
  const bool single = batch.settings.single_level_multipart;
  const auto content = ConvertMm7Content(batch.entry.message, single ? boundary : "");
  if (!content) {
    VaspContentUnreadable(batch, "mm7 - error decoding message");
    return;
  }
  bool asks_report = false;
  const std::string subject = VaspBatchSubject(batch, false);
  std::string soap =
      ericsson ? BuildEricssonMM7Document(batch, s, NewVaspTransactionId(), subject, asks_report)
               : BuildAnnyWayDocument(batch, s, NewVaspTransactionId(), subject, asks_report);
  if (batch.settings.strip_white_space) RemoveCRLF(soap);
  const std::string body = BuildMm7MultipartBody(boundary, "mm7_msg", soap, *content, single);
  const std::string header = BuildVaspHttpHeader(
      target, batch.settings, ericsson ? "\"MultiMediaSubmit\"" : "\"\"",
      "multipart/related; boundary=\"" + boundary + "\"; type=\"text/xml\"; start=\"<mm7_msg>\"",
      body.size(), s.extra_header);
  const auto answer = PostVaspHttpRequest(batch, target, header, body);
  if (!answer) return;
  HandleSoapDialectAnswer(
      batch, *answer, asks_report, static_cast<uint32_t>(body.size()),
      ericsson
          ? std::initializer_list<const char*>{"Request-Status-Text", "StatusText"}
          : std::initializer_list<const char*>{"Request-Status-Text", "Status-Text", "StatusText"});
}

}  // namespace

std::string BuildEricssonMM7Document(const VaspBatch& batch, const Mm7Settings& s,
                                     std::string_view transaction_id, std::string_view subject,
                                     bool& asks_report) {
  const std::span<const uint8_t> pdu = batch.entry.message;
  const std::string enc = std::string("SOAP-ENV:encodingStyle=\"") + kSoapEncodingNamespace + "\"";
  std::string d = "<?xml version='1.0' ?>\r\n";
  d += SoapEnvelopeStart();
  d += "<SOAP-ENV:Header>\r\n";
  d += "<MM7Header " + enc + " xmlns:ns1=\"urn:xml-MM7Header\">\r\n";
  d += "<Transaction-ID xsi:type=\"xsd:string\">\r\n";
  d += Xml(transaction_id) + "\r\n";
  d += "</Transaction-ID>\r\n</MM7Header>\r\n</SOAP-ENV:Header>\r\n<SOAP-ENV:Body>\r\n";
  d += "<MultiMediaSubmit " + enc + " xmlns=\"urn:MM7Submit.Req\">\r\n";
  d += "<Version xsi:type=\"xsd:string\">1</Version>\r\n";
  d += "<Message-Type xsi:type=\"xsd:string\">MM7Submit.Req</Message-Type>\r\n";
  if (!s.vaspid.empty())
    d += "<VASP-ID xsi:type=\"xsd:string\">" + Xml(s.vaspid) + "</VASP-ID>\r\n";
  if (!s.vasid.empty()) d += "<VAS-ID xsi:type=\"xsd:string\">" + Xml(s.vasid) + "</VAS-ID>\r\n";
  if (s.reverse_charging) {
    d += "<Reverse-Charging xsi:type=\"xsd:boolean\">True</Reverse-Charging>\r\n";
  }
  if (!batch.sender.empty()) {
    d += "<From xsi:type=\"xsd:string\">" + Xml(CutAtTypeNoCase(batch.sender)) + "</From>\r\n";
  }
  for (size_t i = batch.first; i <= batch.last && i < batch.entry.recipients.size(); ++i) {
    std::string address(CutAtTypeNoCase(batch.entry.recipients[i]));
    if (address.find('@') == std::string::npos) address += "/TYPE=PLMN";
    d += "<Recipient Recipient-Type=\"TO\" xsi:type=\"xsd:string\">" + Xml(address) +
         "</Recipient>\r\n";
  }
  const auto message_class = MmsHeaderByte(pdu, 0x8A);
  const char* class_name = message_class == 0x81   ? "Advertisement"
                           : message_class == 0x82 ? "Informational"
                           : message_class == 0x83 ? "Auto"
                                                   : nullptr;
  if (class_name) {
    d += StringPrintf("<Message-Class xsi:type=\"xsd:string\">%s</Message-Class>\r\n", class_name);
  }
  const auto priority = MmsHeaderByte(pdu, 0x8F);
  const char* priority_name = priority == 0x80   ? "Low"
                              : priority == 0x81 ? "Normal"
                              : priority == 0x82 ? "High"
                                                 : nullptr;
  if (priority_name) {
    d += StringPrintf("<Priority xsi:type=\"xsd:string\">%s</Priority>\r\n", priority_name);
  }
  asks_report = false;
  const auto report = MmsHeaderByte(pdu, 0x86);
  if (report == 0x80) {
    d += "<Delivery-Report xsi:type=\"xsd:boolean\">True</Delivery-Report>\r\n";
    asks_report = true;
  } else if (report == 0x81) {
    d += "<Delivery-Report xsi:type=\"xsd:boolean\">False</Delivery-Report>\r\n";
  }
  const auto read_reply = MmsHeaderByte(pdu, 0x90);
  if (read_reply == 0x80) d += "<Read-Reply xsi:type=\"xsd:boolean\">True</Read-Reply>\r\n";
  if (read_reply == 0x81) d += "<Read-Reply xsi:type=\"xsd:boolean\">False</Read-Reply>\r\n";
  d += "<Subject xsi:type=\"xsd:string\">" + Xml(subject) + "</Subject>\r\n";
  d += "</MultiMediaSubmit>\r\n</SOAP-ENV:Body>\r\n</SOAP-ENV:Envelope>\r\n";
  return d;
}

std::string BuildAnnyWayDocument(const VaspBatch& batch, const Mm7Settings& s,
                                 std::string_view transaction_id, std::string_view subject,
                                 bool& asks_report) {
  const std::span<const uint8_t> pdu = batch.entry.message;
  const std::string ns = kAnnyWayNamespace;
  std::string d = "<?xml version='1.0' encoding='UTF-8'?>\r\n";
  d += SoapEnvelopeStart();
  d += "<SOAP-ENV:Header>\r\n";
  d += "<mm7:Transaction-ID  xmlns:mm7=\"" + ns + "\" SOAP-ENV:mustUnderstand=\"1\">\r\n";
  d += Xml(transaction_id) + "\r\n";
  d += "</mm7:Transaction-ID>\r\n</SOAP-ENV:Header>\r\n<SOAP-ENV:Body>\r\n";
  d += "<mm7:submitRequest xmlns=\"" + ns + "\" xmlns:mm7=\"" + ns + "\">\r\n";
  d += "<MM7-Version>5.3.0</MM7-Version>\r\n";
  d += "<SenderIdentification>\r\n";
  if (!s.vaspid.empty()) d += "<VASPID>" + Xml(s.vaspid) + "</VASPID>\r\n";
  if (!s.vasid.empty()) d += "<VASID>" + Xml(s.vasid) + "</VASID>\r\n";
  if (!batch.sender.empty()) {
    d += "<SenderAddress>";
    d += Mm7SchemaGroupOf(s.schema) == Mm7SchemaGroup::kOldStyle
             ? Xml(CutAtTypeNoCase(batch.sender))
             : Mm7AddressElement(batch.sender, false);
    d += "</SenderAddress>\r\n";
  }
  d += "</SenderIdentification>\r\n";
  const bool bcc = batch.settings.force_bcc;
  d += "<Recipients>\r\n";
  d += bcc ? "<Bcc>\r\n" : "<To>\r\n";
  for (size_t i = batch.first; i <= batch.last && i < batch.entry.recipients.size(); ++i) {
    d += Mm7AddressElement(batch.entry.recipients[i], true);
  }
  d += bcc ? "</Bcc>\r\n" : "</To>\r\n";
  d += "</Recipients>\r\n";
  if (!s.service_code.empty()) d += "<ServiceCode>" + Xml(s.service_code) + "</ServiceCode>\r\n";
  d += ClassAndPriority(pdu);
  asks_report = MmsHeaderByte(pdu, 0x86) == 0x80;
  if (asks_report) d += "<DeliveryReport>True</DeliveryReport>\r\n";
  if (MmsHeaderByte(pdu, 0x90) == 0x80) d += "<ReadReply>True</ReadReply>\r\n";
  d += "<Subject>" + Xml(subject) + "</Subject>\r\n";
  if (s.reverse_charging) d += "<Reverse-Charging>Recipient</Reverse-Charging>\r\n";
  d += "<Content href=\"cid:mms_cid\" />\r\n";
  d += "</mm7:submitRequest>\r\n</SOAP-ENV:Body>\r\n</SOAP-ENV:Envelope>\r\n";
  return d;
}

std::string BuildLogicaCMGPapDocument(const VaspBatch& batch, std::string_view push_id) {
  std::string d = "<?xml version=\"1.0\"?>\r\n";
  d += std::string(kPapDoctype) + "\r\n";
  d += "<pap>\r\n";
  d += "<push-message push-id=\"" + Xml(push_id) + "\">\r\n";
  for (size_t i = batch.first; i <= batch.last && i < batch.entry.recipients.size(); ++i) {
    d += "<address address-value=\"" + Xml(CutAtTypeNoCase(batch.entry.recipients[i])) + "\"/>\r\n";
  }
  d += "</push-message>\r\n</pap>\r\n";
  return d;
}

std::string BuildLogicaCMGBody(const VaspBatch& batch, std::string_view boundary,
                               std::string_view pap, const MimeEntity& content,
                               std::string_view subject, std::string_view transaction_id,
                               bool& asks_report) {
  const auto& entry = batch.entry;
  const std::string b(boundary);
  std::string m = "--" + b + "\r\n";
  m += "Content-Type: application/xml\r\nContent-ID: <mm7_msg>\r\n\r\n";
  m += pap;
  m += "\r\n";
  m += "--" + b + "\r\n";
  m += "Content-Type: " + content.content_type + "\r\n";
  m += "Message-ID: <" + OneLine(entry.message_id) + ">\r\n";
  if (!batch.sender.empty()) m += "From: " + OneLine(CutAtTypeNoCase(batch.sender)) + "\r\n";
  if (batch.settings.support_cc && !batch.settings.force_bcc && !entry.mm1_recips.empty()) {
    for (const char* kind : {"TO:", "CC:"}) {
      for (const std::string& line : entry.mm1_recips) {
        if (line.rfind(kind, 0) != 0) continue;
        const std::string_view address =
            SkipSpaces(std::string_view(line).substr(std::strlen(kind)));
        m += (kind[0] == 'T' ? "To: " : "Cc: ") + OneLine(address) + "\r\n";
      }
    }
  } else {
    for (size_t i = batch.first; i <= batch.last && i < entry.recipients.size(); ++i) {
      m += "To: " + OneLine(CutAtTypeNoCase(entry.recipients[i])) + "\r\n";
    }
  }
  m += "Subject: " + OneLine(subject) + "\r\n";
  m += "Mime-Version: 1.0\r\n";
  m += "X-Mms-Message-Type: m-send-req\r\n";
  m += "X-Mms-transaction-ID: " + std::string(transaction_id) + "\r\n";
  m += "X-Mms-MMS-Version: 1.0\r\n";
  asks_report = MmsHeaderByte(entry.message, 0x86) == 0x80;
  if (asks_report) m += "X-Mms-Delivery-Report: yes\r\n";
  m += content.headers;
  m += "\r\n";
  m += content.body;
  m += "\r\n";
  m += "--" + b + "--\r\n";
  return m;
}

std::string LogicaCMGAnswerMessageId(std::string_view answer) {
  std::string name;
  for (size_t tag = ReadNextXmlTag(answer, 0, name); tag != std::string_view::npos;
       tag = ReadNextXmlTag(answer, tag, name)) {
    if (!platform::EqualsNoCase(name, "response-result")) continue;
    std::string attribute;
    std::string value;
    for (int n = 1; GetXmlAttributeByIndex(answer, tag, n, attribute, value); ++n) {
      if (!platform::EqualsNoCase(attribute, "message-id")) continue;
      if (value.size() > kLogicaMessageIdMax) value.resize(kLogicaMessageIdMax);
      return value;
    }
  }
  return {};
}

void SendEricssonMM7Batch(VaspBatch& batch) {
  SendSoapDialect(batch, true);
}

void SendAnnyWayBatch(VaspBatch& batch) {
  SendSoapDialect(batch, false);
}

void SendLogicaCMGBatch(VaspBatch& batch) {
  if (DropReport(batch)) return;
  const Mm7Settings s = ReadMm7Settings(batch.settings);
  const VaspHttpTarget target = ParseVaspHttpTarget(batch.settings);
  const std::string boundary = NewVaspBoundary();
  // The message part always has the same form, so its content never takes
  // the outer boundary.
  const auto content = ConvertMm7Content(batch.entry.message, "");
  if (!content) {
    VaspContentUnreadable(batch, "mm7 - error decoding message");
    return;
  }
  std::string pap = BuildLogicaCMGPapDocument(batch, NewVaspTransactionId());
  if (batch.settings.strip_white_space) RemoveCRLF(pap);
  bool asks_report = false;
  const std::string subject = VaspBatchSubject(batch, false);
  const std::string body = BuildLogicaCMGBody(batch, boundary, pap, *content, subject,
                                              NewVaspTransactionId(), asks_report);
  const std::string header =
      BuildVaspHttpHeader(target, batch.settings, std::nullopt,
                          "multipart/related; boundary=\"" + boundary +
                              "\"; type=\"application/xml\"; start=\"<mm7_msg>\"",
                          body.size(), s.extra_header);
  const auto answer = PostVaspHttpRequest(batch, target, header, body);
  if (!answer) return;
  WriteDebugLogRelay(kLog, "mm7 - got http ok response");
  const auto size = static_cast<uint32_t>(body.size());
  const std::string id = LogicaCMGAnswerMessageId(*answer);
  if (!id.empty()) {
    WriteDebugLogRelay(kLog, "mm7 - got MessageID");
    if (asks_report) AddMM7MessageIDTracking(id, batch.entry.message_id);
    for (size_t i = batch.first; i <= batch.last; ++i) VaspRecipientSent(batch, i, size);
    return;
  }
  for (size_t i = batch.first; i <= batch.last; ++i) {
    VaspRecipientRejected(batch, i, size, subject, "Failed");
  }
}

}  // namespace gw
