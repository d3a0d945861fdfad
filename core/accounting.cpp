#include "core/accounting.h"

#include "core/gateway_state.h"
#include "core/http_client.h"
#include "core/strings.h"
#include "core/template.h"

namespace gw {
namespace {

constexpr size_t npos = std::string_view::npos;

class UrlBuilder {
 public:
  explicit UrlBuilder(std::string_view base) : url_(base) {
    url_.push_back(base.find('?') != npos ? '&' : '?');
  }
  // Appends the text as it stands.
  void Raw(std::string_view text) { url_.append(text); }
  // Appends name and the encoded value, or nothing when the value is empty.
  void Text(std::string_view name, std::string_view value) {
    if (value.empty()) return;
    url_.append(name);
    url_.append(UrlEncodeValue(value));
  }
  // Appends name and the low 8 bits in hexadecimal, or nothing for 0.
  void Hex(std::string_view name, unsigned value) {
    if ((value & 0xFF) == 0) return;
    url_.append(name);
    url_.append(StringPrintf("%X", value & 0xFF));
  }
  std::string Take() {
    if (url_.size() > kAccountingUrlMax) url_.resize(kAccountingUrlMax);
    return std::move(url_);
  }

 private:
  std::string url_;
};

// The parameters that follow From/To (and MsgCount or MessageID) in both
// requests.
void AppendMessage(UrlBuilder& b, const AccountingMessage& m) {
  b.Text("&SubmitIP=", m.submit_ip);
  b.Text("&Sender=", m.sender);
  if (m.binary) b.Raw("&Binary=1");
  b.Hex("&PID=", m.pid);
  b.Hex("&DCS=", m.dcs);
  b.Text("&UDH=", m.udh_hex);
  b.Text(m.binary ? "&Data=" : "&Text=", m.data);
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The error code after "SMPPErrorCode=": decimal digits; an 'x' starts the
// number anew in hexadecimal. Saturates at the largest 32-bit value.
uint32_t ParseErrorCode(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  uint64_t value = 0;
  unsigned base = 10;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == 'x' || c == 'X') {
      base = 16;
      value = 0;
      continue;
    }
    const bool digit = base == 16 ? IsHexDigit(c) : (c >= '0' && c <= '9');
    if (!digit) break;
    value = value * base + static_cast<uint64_t>(HexDigitValue(c));
    if (value > UINT32_MAX) value = UINT32_MAX;
  }
  return static_cast<uint32_t>(value);
}

uint32_t Ask(const std::string& url, std::string* reason) {
  UrlResponse response;
  if (!RetrieveURL(url, "", response)) return kAccountingRefused;
  return EvaluatePreAuthorizeAnswer(response.data, reason);
}

}  // namespace

std::string BuildPreAuthorizeUrl(std::string_view base_url, const AccountingMessage& message,
                                 std::string_view recipients, uint32_t message_count) {
  UrlBuilder b(base_url);
  b.Raw("PreAuth=Yes&Type=");
  b.Raw(message.type);
  b.Text("&From=", message.account);
  b.Text("&To=", recipients);
  b.Raw(StringPrintf("&MsgCount=%u", message_count));
  AppendMessage(b, message);
  return b.Take();
}

std::string BuildNotifyUrl(std::string_view base_url, const AccountingMessage& message,
                           std::string_view recipient, std::string_view message_id) {
  UrlBuilder b(base_url);
  b.Raw("Type=");
  b.Raw(message.type);
  b.Text("&From=", message.account);
  b.Text("&To=", recipient);
  b.Text("&MessageID=", message_id);
  AppendMessage(b, message);
  return b.Take();
}

uint32_t EvaluatePreAuthorizeAnswer(std::string_view answer, std::string* reason) {
  uint32_t result = 0;
  if (size_t at = FindTextEndNoCase(answer, "SMPPErrorCode="); at != npos) {
    result = ParseErrorCode(answer.substr(at));
  }
  if (result == 0 && FindTextNoCase(answer, "PreAuth=Deny") != npos) result = kAccountingRefused;
  if (result != 0 && reason) {
    size_t at = FindTextEndNoCase(answer, "RejectMessage=");
    if (at == npos) {
      reason->assign(kDefaultRejectReason);
    } else {
      while (at < answer.size() && answer[at] == ' ') ++at;
      reason->clear();
      for (; at < answer.size() && reason->size() < kRejectReasonMax &&
             static_cast<unsigned char>(answer[at]) >= 0x20;
           ++at) {
        reason->push_back(answer[at]);
      }
    }
  }
  return result;
}

uint32_t AccountingPreAuthorize(const AccountingMessage& message, std::string_view recipient,
                                uint32_t message_count, std::string* reason) {
  const std::string& base = Gateway().settings.sms_accounting_url;
  if (base.empty()) return 0;
  return Ask(BuildPreAuthorizeUrl(base, message, recipient, message_count), reason);
}

uint32_t AccountingPreAuthorizeList(const AccountingMessage& message,
                                    std::span<const std::string> recipients, uint32_t message_count,
                                    std::string* reason) {
  const std::string& base = Gateway().settings.sms_accounting_url;
  if (base.empty()) return 0;
  std::string joined;
  for (size_t i = 0; i < recipients.size(); ++i) {
    const std::string& r = recipients[i];
    if (i > 0) joined.push_back(',');
    std::string_view one = SkipSpaces(r);
    joined.append(one.substr(0, kAccountingRecipientMax));
  }
  return Ask(BuildPreAuthorizeUrl(base, message, joined, message_count), reason);
}

void AccountingNotify(const AccountingMessage& message, std::string_view recipient,
                      std::string_view message_id) {
  const std::string& base = Gateway().settings.sms_accounting_url;
  if (base.empty()) return;
  UrlResponse response;
  RetrieveURL(BuildNotifyUrl(base, message, recipient, message_id), "", response);
}

}  // namespace gw
