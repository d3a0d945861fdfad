// Recipients that cannot fetch an MMS themselves.
//
// SMS recipients ("/TYPE=SMS::<route>"): the message is written into the
// MMS-to-SMS store under a four-digit retrieval code,
//   <store>/<code / 100>/<code % 100>/<base>.HDR   the message's text form
//   <store>/.../<base>.WML and <base>.HTM           the pages
// (base: the last six characters of the address), and a text SMS through the
// gateway names the server and the code (the route's VASP.INI [MMSSMS]);
// once the gateway took it, <base>.INI records the message
// (WriteMmsSmsMessageInfo).
//
// WAP-push recipients ("/TYPE=WAPP[:template]"): one WML page beside the
// stored message (<data dir><store path>.WML) and a Service Indication
// pointing to it, pushed through the notification channel.
//
// Pages come from templates: a head, a text template between @@BEGINTEXT@@
// and @@ENDTEXT@@ repeated per text part, a content template between
// @@BEGINCONTENT@@ and @@ENDCONTENT@@ repeated per other part, and the tails.
// Images get a small preview beside their part file; a DRM message part is
// kept as "<name>.dm" and linked under its content's name, with a preview
// when it protects an image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "relay/delivery/deliver_message.h"
#include "relay/delivery/sms_handover.h"

namespace gw {

// Longest template read.
inline constexpr size_t kPageTemplateMax = 131072;
// Draws of a retrieval code, each taken only when no header file or record
// of the number is there; past them the message is not stored.
inline constexpr int kMmsSmsCodeTries = 1001;
// Longest [MMSSMS] value read from a route's VASP.INI.
inline constexpr size_t kMmsSmsSettingMax = 1023;
// Longest subject shown on a page.
inline constexpr size_t kPageSubjectMax = 249;
// Largest DRM message read for its preview.
inline constexpr size_t kDrmMessageMax = 4u << 20;
// Longest recipient address taken.
inline constexpr size_t kSmsRecipientMax = 511;
// The longest URL SendTextSMS builds.
inline constexpr size_t kSendTextSmsUrlMax = 4096;
inline constexpr std::string_view kDefaultMmsSmsText =
    "Multimedia message from @@PhoneNumber@@.  To view, go to @@Server@@ and enter code number "
    "@@Code@@.";

// ---- Sending a text SMS through the gateway ----

// The gateway URL for one text SMS as the internal account.
std::string BuildSendTextSmsUrl(std::string_view sender, std::string_view phone_number,
                                std::string_view text);
// What to say of a request to the gateway whose answer did not come whole:
// whether time ended the wait or the answer broke off, how many bytes came
// and the first line of them (printable, at most 100 characters).
std::string DescribeIncompleteGatewayAnswer(const IncompleteAnswer& answer);
// Fetches a URL of the gateway's web interface (with client, else
// RelayGatewayUrlClient): whether the gateway took the request (answered
// 200). A failure is logged under log_name, and said in failure when given:
// "Internal Error - Unable to connect to SMS Gateway to send message" when
// no connection came about (": not connected within the time given" added
// when the client's until_ms ended the try), DescribeIncompleteGatewayAnswer
// when the gateway's answer did not come whole, else its status line.
// answered, when given, says whether the gateway answered at all (with any
// status).
bool SendGatewayUrl(const std::string& url, std::string_view log_name,
                    std::string* failure = nullptr, const UrlClientContext* client = nullptr,
                    bool* answered = nullptr);
// SendGatewayUrl of BuildSendTextSmsUrl, logged under "SendTextSMS".
bool SendTextSMS(std::string_view sender, std::string_view phone_number, std::string_view text,
                 std::string* failure = nullptr, bool* answered = nullptr);

// ---- Templates and pages ----

struct PageTemplate {
  bool valid = false;  // both begin markers found
  std::string head;
  std::string text;     // per text part
  std::string content;  // per other part
  std::string tails;    // appended after the parts
};
PageTemplate SplitPageTemplate(std::string_view text);
// Reads a template file (at most kPageTemplateMax bytes); "" when missing.
std::string ReadTemplateFile(const std::string& path);
std::string BuiltInSmsWmlTemplate();
std::string BuiltInSmsXhtmlTemplate();

enum class PageMarkup { kWml, kXhtml };

// How the parts of one page are linked.
struct PageLinks {
  // SMS pages: the message query text; links are <file><query><file>.
  std::string query;
  // WAP-push pages: the URL-encoded store path; links are /<path>/<file>.
  std::string message_path;
  bool wap_push = false;
};

// The From value of a page: the display text, with " (" sender-or-account
// ")" when both exist, else the sender or the account (cut at "/TYPE=").
std::string PageFromValue(const MmsDelivery& delivery);

// Renders a page from the template and the message's text form at
// header_path (its part files beside it). preview_counter numbers image
// previews across the pages of one message.
std::string RenderMessagePage(const PageTemplate& page, PageMarkup markup,
                              const std::string& header_path, std::string_view from,
                              const PageLinks& links, unsigned& preview_counter);

// The subject of the message's text form (encoded words decoded), else the
// "Multimedia Message" text.
std::string PageSubject(const std::string& header_path);

// ---- SMS recipients ----

// The base name of the files: the address (cut at "/TYPE=") when it has at
// most 6 characters, else its last 6, made safe as a file name.
std::string MmsSmsBaseName(std::string_view address);
// "%02u/%02u/%s" of the code and the base name.
std::string MmsSmsShortName(uint16_t code, std::string_view base);
// The message query text of the SMS pages.
std::string MmsSmsQuery(std::string_view address, uint16_t code);
// The notification text: SMSText with its tags replaced.
std::string BuildMmsSmsText(std::string_view templ, std::string_view from, std::string_view server,
                            uint16_t code);

// Writes each SMS recipient's pages, then hands their SMS to the gateway one
// after another (HandOverSmsLinks); each SMS the gateway took is recorded.
// When the message's files (its header file, parts and pages) cannot be
// written whole for one of them, none of the SMS goes, the files written
// are taken back, and store_failed is set: the caller is told that the
// message could not be stored, to try again later.
void DeliverToSmsRecipients(MmsDelivery& delivery);

// ---- WAP-push recipients ----

// The URL the Service Indication points to.
std::string BuildWapPageUrl(std::string_view host_name, uint16_t web_port,
                            std::string_view store_path, std::string_view recipient);
// The SI (WBXML) as upper-case hexadecimal text.
std::string BuildServiceIndication(std::string_view url, std::string_view text);
// The SI's text: display text, else sender, else account, " - " when one of
// them is set, then the subject.
std::string ServiceIndicationText(const MmsDelivery& delivery, std::string_view subject);
// The WML written without a template.
std::string BuildDirectWapPage(const MmsDelivery& delivery, const std::string& header_path,
                               const PageLinks& links, unsigned& preview_counter);

void DeliverToWapPushRecipients(MmsDelivery& delivery);

}  // namespace gw
