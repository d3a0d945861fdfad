#include "relay/external/eaif_client.h"

#include <algorithm>

#include "core/gateway_settings.h"
#include "core/http_message.h"
#include "core/http_server.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_utils.h"
#include "relay/delivery/mms_submit.h"
#include "relay/delivery/relay_routing.h"
#include "relay/external/mime_multipart.h"
#include "relay/external/mm4_client.h"

namespace gw {
namespace {

constexpr const char* kEaifLog = "eaif";
constexpr const char* kFormLog = "mm7";
constexpr const char* kMmsMessageTypeName = "application/vnd.wap.mms-message";
constexpr size_t kMmsTypeNameLength = 31;
constexpr size_t kPeerIdMax = 249;

// Form fields and header values never carry a line break of their own.
std::string OneLine(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string ProfileValue(const VaspRouteSettings& s, std::string_view key) {
  return platform::GetProfileString(s.ini_path, "VASP", key, "");
}

std::string AuthorizationLine(const VaspRouteSettings& s) {
  if (s.user_name.empty()) return "";
  return "Authorization: Basic " + EncodeBase64String(s.user_name + ":" + s.password) + "\r\n";
}

}  // namespace

std::string BuildEaifRequest(const EaifRequestInput& in) {
  const VaspRouteSettings& s = *in.settings;
  const ServerAddress a = SplitServerAddress(s.server, s.use_ssl);
  std::string h = "POST /" + a.path + " HTTP/1.1\r\n";
  h += AuthorizationLine(s);
  h += "Host: " + a.host_port + "\r\n";
  h += StringPrintf("Content-Length: %zu\r\n", in.pdu.size());
  h += "Content-Type: application/vnd.wap.mms-message\r\n";
  h += "Connection: close\r\n";
  if (in.reverse_charging) h += std::string(kEaifChargedPartyHeader) + " Recipient\r\n";
  if (in.deliver_req) {
    h += std::string(kEaifVersionHeader) + " " + kEaifVersion + "\r\n";
    h += std::string(kEaifMessageTypeHeader) + " MultiMediaMessage\r\n";
    if (!in.sender.empty()) h += std::string(kEaifSenderHeader) + " " + OneLine(in.sender) + "\r\n";
    h += std::string(kEaifMessageIdHeader) + " " + OneLine(in.message_id) + "\r\n";
    for (const std::string& r : in.recipients) {
      const std::string line =
          std::string(kEaifRecipientHeader) + " " + OneLine(PlmnAddress(r)) + "\r\n";
      if (h.size() + line.size() >= kEaifHeaderTextMax) break;
      h += line;
    }
  }
  if (!in.extra_header.empty()) h += in.extra_header + "\r\n";
  h += "\r\n";
  h.append(reinterpret_cast<const char*>(in.pdu.data()), in.pdu.size());
  return h;
}

AnswerJudgement JudgeEaifAnswer(std::string_view answer) {
  AnswerJudgement j;
  if (answer.empty()) {
    j.log = "eaif - timeout waiting for response";
    return j;
  }
  const int status = GetHttpStatusCode(answer);
  if (status / 100 == 4) {
    j.verdict = ClientVerdict::kRejected;
    j.log = "eaif - message rejected by PLENKO";
    return j;
  }
  if (status / 100 != 2) {
    j.log = "eaif - got unknown response";
    return j;
  }
  WriteDebugLogRelay(kEaifLog, "eaif - got http ok response");
  size_t body_start = FindBodyStart(answer);
  if (body_start == 0) body_start = answer.size();
  const std::string_view block = answer.substr(0, body_start);
  const std::string peer_header = GetHeaderField(block, kEaifMessageIdHeader, kPeerIdMax + 1);
  j.verdict = ClientVerdict::kSent;
  j.log = "eaif - got http ok response";
  if (FindHeaderAtLineStart(block, "Content-Type:") != std::string::npos) {
    const std::string type = GetHeaderField(block, "Content-Type:", 256);
    if (type.size() >= kMmsTypeNameLength &&
        platform::EqualsNoCase(std::string_view(type).substr(0, kMmsTypeNameLength),
                               kMmsMessageTypeName)) {
      const std::string_view body = answer.substr(body_start);
      std::vector<std::string> missing;
      j.peer_id = SendConfMessageId(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
          &missing);
      for (const std::string& m : missing) WriteDebugLogRelay(kEaifLog, "eaif - " + m);
      // A refusal in the m-send-conf is a failure like any other.
      j.verdict = SendConfVerdict(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
          "eaif", j.log);
      return j;
    }
    if (peer_header.empty()) {
      j.verdict = ClientVerdict::kRejected;
      j.log = "eaif - invalid content type in response or no message-id";
      return j;
    }
    j.peer_id = peer_header;
    return j;
  }
  j.peer_id = peer_header;
  if (peer_header.empty()) {
    j.log = FindHeaderAtLineStart(block, kEaifVersionHeader) != std::string::npos
                ? "eaif - no message id in response (warning only)"
                : "eaif - no message id in response (warning)";
  }
  return j;
}

std::string NewFormBoundary() {
  const uint32_t a = NextMessageIdRelay();
  const uint32_t b = NextMessageIdRelay();
  return StringPrintf("---mime-boundary-%08X.%08X---", a, b);
}

std::optional<std::string> BuildFormPostBody(const FormPostInput& in) {
  const std::optional<std::vector<uint8_t>> entry = WrapMmsContentEntry(in.pdu);
  if (!entry) return std::nullopt;
  const std::optional<MimeEntity> form = ConvertMMSToFormData(*entry, in.boundary);
  if (!form || form->content_type.empty()) return std::nullopt;
  const std::string open = "--" + in.boundary + "\r\n";
  auto field = [&](const char* name, std::string_view value) {
    return open + "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + OneLine(value) +
           "\r\n";
  };
  std::string body;
  if (!in.sender.empty()) body += field("MMSFrom", in.sender);
  std::string numbers;
  for (const std::string& r : in.recipients) {
    if (!numbers.empty()) numbers += ",";
    numbers += std::string(CutAtTypeNoCase(r));
  }
  body += field("PhoneNumber", numbers);
  body += field("MMSSubject", in.subject);
  body += form->headers + "\r\n" + form->body + "\r\n--" + in.boundary + "--\r\n";
  return body;
}

void SendEAIFBatch(VaspBatch& batch) {
  ClaimedVaspEntry& e = batch.entry;
  const VaspRouteSettings& s = batch.settings;
  const std::optional<size_t> opened = OpenVaspBatch(batch);
  if (!opened) return;
  const size_t last = *opened;
  SendReqInput in;
  in.queued = e.message;
  in.transaction_id = StringPrintf("%08X", NextMessageIdRelay());
  in.sender = batch.sender;
  in.recipients = VaspBatchRecipients(batch, last);
  in.copy_subject = true;
  const std::vector<uint8_t> pdu = BuildSendReq(in);
  // The subject only names the message in rejection reports.
  std::string subject = GetVaspSubject(e.message);
  if (s.force_sender_address && s.embed_sender_address) EmbedSenderAddress(batch.sender, subject);

  EaifRequestInput r;
  r.settings = &s;
  r.pdu = pdu;
  r.sender = batch.sender;
  r.message_id = e.message_id;
  r.recipients = in.recipients;
  r.reverse_charging = IsTrueSetting(ProfileValue(s, "ReverseCharging"));
  r.deliver_req = IsTrueSetting(ProfileValue(s, "mm7DeliverReq"));
  r.extra_header = UnescapeLineBreaks(ProfileValue(s, "ExtraHeader"));
  const HttpPostResult post = PostToServer(SplitServerAddress(s.server, s.use_ssl), s.use_ssl,
                                           BuildEaifRequest(r), s.http_timeout, kEaifLog);
  if (!post.connected) {
    VaspMarkRetry(batch, post.error);
    return;
  }
  const AnswerJudgement j = JudgeEaifAnswer(post.answer);
  WriteDebugLogRelay(kEaifLog, j.log);
  ApplyAnswerVerdict(batch, last, j, static_cast<uint32_t>(pdu.size()), subject,
                     AsksForDeliveryReport(e.message));
}

void SendFormPostBatch(VaspBatch& batch) {
  ClaimedVaspEntry& e = batch.entry;
  const VaspRouteSettings& s = batch.settings;
  const std::optional<size_t> opened = OpenVaspBatch(batch);
  if (!opened) return;
  const size_t last = *opened;
  FormPostInput in;
  in.pdu = e.message;
  in.boundary = NewFormBoundary();
  std::string sender = e.sender_address;
  if (s.force_sender_address || sender.empty()) sender = s.sender_address;
  in.sender = std::string(CutAtTypeNoCase(sender));
  in.recipients = VaspBatchRecipients(batch, last);
  in.subject = GetVaspSubject(e.message);
  if (s.force_sender_address && s.embed_sender_address)
    EmbedSenderAddress(batch.sender, in.subject);
  const std::optional<std::string> body = BuildFormPostBody(in);
  if (!body) {
    VaspContentUnreadable(batch, "mm7 - error decoding message");
    return;
  }
  const ServerAddress a = SplitServerAddress(s.server, s.use_ssl);
  std::string h = "POST /" + a.path + " HTTP/1.1\r\n" + AuthorizationLine(s);
  h += "Host: " + a.host_port + "\r\n";
  h += StringPrintf("Content-Length: %zu\r\n", body->size());
  h += "Content-Type: multipart/form-data; boundary=\"" + in.boundary + "\"\r\n";
  h += "Connection: close\r\n";
  const std::string extra = UnescapeLineBreaks(ProfileValue(s, "ExtraHeader"));
  if (!extra.empty()) h += extra + "\r\n";
  h += "\r\n";
  const HttpPostResult post = PostToServer(a, s.use_ssl, h + *body, s.http_timeout, kFormLog);
  if (!post.connected) {
    VaspMarkRetry(batch, post.error);
    return;
  }
  if (post.answer.empty()) {
    VaspMarkRetry(batch, "mm7 - timeout waiting for response");
    return;
  }
  if (GetHttpStatusCode(post.answer) / 100 != 2) {
    WriteDebugLogRelay(kFormLog, post.answer);
    VaspMarkRetry(batch, "mm7 - PHP Post - got unknown response");
    return;
  }
  WriteDebugLogRelay(kFormLog, "mm7 - PHP Post - OK");
  for (size_t i = batch.first; i <= last; ++i) {
    VaspRecipientSent(batch, i, static_cast<uint32_t>(body->size()));
  }
}

}  // namespace gw
