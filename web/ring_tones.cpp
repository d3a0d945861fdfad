#include "web/ring_tones.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

#include "core/accounting.h"
#include "core/content_converters.h"
#include "core/debug_log.h"
#include "core/gateway_state.h"
#include "core/http_client.h"
#include "core/quota.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/template.h"
#include "core/traffic_log.h"
#include "platform/os/dir_list.h"
#include "platform/os/program_dir.h"
#include "platform/os/share_file.h"
#include "web/request_params.h"
#include "web/sms_queue_writer.h"

namespace gw {
namespace {

constexpr const char* kLogName = "ThreadProcessConnection";
// Longest "RingToneOut" value looked at.
constexpr size_t kOutFormMax = 100;
// Numbers tried behind a TEMP file name that is in use.
constexpr unsigned kTempNameTries = 100;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool IsControl(char c) {
  return static_cast<unsigned char>(c) < 0x20;
}

std::string_view Bounded(std::string_view text, size_t max) {
  return text.substr(0, max);
}

// A name cut to fit the system's limit, its extension kept.
std::string FitFileName(std::string name, size_t max) {
  if (name.size() <= max) return name;
  const size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  if (ext.size() >= max) ext.clear();
  return name.substr(0, max - ext.size()) + ext;
}

// name with n before its extension.
std::string NumberedName(const std::string& name, unsigned n) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + std::to_string(n);
  return name.substr(0, dot) + std::to_string(n) + name.substr(dot);
}

std::optional<std::string> ReadUploadedFile(const WebRequest& request, std::string_view value) {
  // Only the base name counts, made safe as the multipart reader made it
  // when it stored the upload: the value never leaves the TEMP directory.
  const std::string path =
      UploadDirectory() + UploadRelativeName(request, SafeFileName(FileBaseName(value)));
  std::optional<std::string> data;
  if (std::optional<platform::ShareFile> file = platform::ShareFile::OpenRead(path)) {
    data = file->ReadWhole(kMaxSubmittedContentBytes);
    if (!data) WriteDebugLog(kLogName, "Uploaded file too large or unreadable: " + path);
  }
  platform::DeleteFileShared(path);
  return data;
}

std::string HexByte(unsigned value) {
  return StringPrintf("%02X", value & 0xFF);
}

// ---- Ring-tone pages ----

constexpr const char* kConversionFailed = "Ringtone conversion failed";
constexpr const char* kTooLarge = "Ringtone is too large for selected output format";

std::string RingToneFailurePage(bool browser, std::string_view failure) {
  return ContentErrorPage(browser, kConversionFailed, failure, failure);
}

int TargetFormat(RingToneOut form) {
  switch (form) {
    case RingToneOut::kMidi:
      return kRingToneMidi;
    case RingToneOut::kEms:
    case RingToneOut::kEmsShort:
      return kRingToneIMelody;
    case RingToneOut::kNokia:
    case RingToneOut::kNokiaSckl:
      return kRingToneSmartMessaging;
  }
  return kRingToneMidi;
}

// The converter's Smart Messaging text: hexadecimal digits in pairs, line
// ends around them dropped. nullopt when it is anything else.
std::optional<std::string> SmartMessagingHex(std::string_view text) {
  text = SkipWhitespace(TrimTrailingWhitespace(text));
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

std::string MidiFileName(const std::string& known) {
  static std::atomic<unsigned> counter{0};
  if (known.empty()) return NextDefaultName("ringtone", counter) + ".midi";
  std::string name = CleanContentFileName(known);
  const size_t dot = name.find('.');
  if (dot == std::string::npos) return name + ".midi";
  if (!StartsWithNoCase(std::string_view(name).substr(dot), ".mid")) {
    return name.substr(0, dot) + ".midi";
  }
  return name;
}

ContentOutcome MidiForm(const WebRequest& request, const Submission& s, const SmsSettings& settings,
                        const std::string& tone, const std::string& file_name) {
  MmsHandOver h;
  h.request = MmsRequestStart(s) + "&MMSSUBJECT=Ringtone%20Delivery&MMSWAPPUSH=Yes";
  std::string name = MidiFileName(file_name);
  if (std::optional<std::string> path = WriteTempContentFile(name, tone)) {
    h.files.push_back(*path);
    name = std::string(FileBaseName(*path));
  }
  h.request += MmsRequestEnd(request, s, settings, name);
  ContentOutcome out;
  out.mms = std::move(h);
  return out;
}

ContentOutcome EmsForm(const WebRequest& request, const Submission& s, const SmsSettings& settings,
                       const std::string& tone, bool short_form) {
  ContentOutcome out;
  auto plan = std::make_shared<EmsTone>(PlanEmsTone(tone, short_form, MaxFragmentCount()));
  if (!plan->error.empty()) {
    out.page = RingToneFailurePage(s.who.browser, plan->error);
    return out;
  }
  SmartMessage m;
  m.web_type_word = "Ringtone";
  m.account_type_word = "Ringtone";
  m.pid = s.pid;
  m.dcs = s.dcs;
  m.parts = plan->texts.size();
  m.admit_binary = false;
  m.admit_data = tone;
  m.part = [plan](uint8_t reference, size_t index, std::string& udh, std::string& data) {
    udh = plan->Udh(reference, index);
    data.clear();
  };
  return SubmitSmartMessage(request, s, settings, m);
}

ContentOutcome NokiaForm(const WebRequest& request, const Submission& s,
                         const SmsSettings& settings, const std::string& hex) {
  ContentOutcome out;
  const size_t parts = NokiaToneParts(hex.size());
  if (parts > MaxFragmentCount()) {
    out.page = RingToneFailurePage(s.who.browser, kTooLarge);
    return out;
  }
  SmartMessage m;
  m.web_type_word = "Ringtone";
  m.account_type_word = "Ringtone";
  m.pid = 0;
  m.dcs = Gateway().settings.binary_dcs;
  m.parts = parts;
  m.admit_binary = true;
  m.admit_udh = "06050415810000";
  m.admit_data = hex;
  auto text = std::make_shared<const std::string>(hex);
  m.part = [text, parts](uint8_t reference, size_t index, std::string& udh, std::string& data) {
    if (parts == 1) {
      udh = "06050415811581";
      data = text->substr(0, 4095);
      return;
    }
    udh = "0B0504158115810003" + HexByte(reference) + HexByte(static_cast<unsigned>(parts)) +
          HexByte(static_cast<unsigned>(index + 1));
    data = text->substr(std::min(text->size(), index * 256), 256);
  };
  return SubmitSmartMessage(request, s, settings, m);
}

ContentOutcome ScklForm(const WebRequest& request, const Submission& s, const SmsSettings& settings,
                        const std::string& tone) {
  ContentOutcome out;
  const size_t parts = ScklToneParts(tone.size());
  if (parts > MaxFragmentCount()) {
    out.page = RingToneFailurePage(s.who.browser, kTooLarge);
    return out;
  }
  SmartMessage m;
  m.web_type_word = "Ringtone";
  m.account_type_word = "Ringtone";
  m.pid = 0;
  m.dcs = 0;
  m.binary = false;
  m.unique_names = true;
  m.parts = parts;
  m.admit_binary = true;
  m.admit_udh = "06050415810000";
  m.admit_data = tone;
  auto text = std::make_shared<const std::string>(tone);
  m.part = [text, parts](uint8_t reference, size_t index, std::string& udh, std::string& data) {
    udh.clear();
    if (parts == 1) {
      data = "//SCKL1581 " + text->substr(0, 4096);
      return;
    }
    data = "//SCKL15811581" + HexByte(reference) + HexByte(static_cast<unsigned>(parts)) +
           HexByte(static_cast<unsigned>(index + 1)) + " " +
           text->substr(std::min(text->size(), index * 118), 118);
  };
  return SubmitSmartMessage(request, s, settings, m);
}

}  // namespace

// ---- Shared with picture messages ----

SubmittedContent ReadSubmittedContent(const WebRequest& request, std::string_view text_name,
                                      std::string_view file_name_param, std::string_view url_name,
                                      const UrlFetcher& fetch, const Submitter& who) {
  SubmittedContent c;
  if (RequestParameterGiven(request, text_name)) {
    const size_t bound = std::max(request.text().size(), kContentTextMinimum);
    c.data = RequestValue(request, text_name, bound);
  } else if (RequestParameterGiven(request, file_name_param)) {
    const std::string value = RequestValue(request, file_name_param);
    c.file_name = std::string(Bounded(value, kContentFileNameMax));
    if (std::optional<std::string> data = ReadUploadedFile(request, value)) {
      c.data = std::move(*data);
    }
  } else if (RequestParameterGiven(request, url_name)) {
    std::string url = RequestValue(request, url_name, kMaxUrlLength);
    if (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://")) {
      url = "http://" + url;
    }
    FetchedUrl fetched = fetch ? fetch(url, who) : FetchedUrl{};
    if (fetched.not_allowed) {
      c.not_allowed_url = url;
    } else if (!fetched.body) {
      c.unfetched_url = url;
      c.fetch_busy = fetched.busy;
    }
    if (fetched.body) {
      c.data = std::move(*fetched.body);
      std::string_view path(url);
      path = path.substr(0, path.find('?'));
      const size_t slash = path.rfind('/');
      if (slash != std::string_view::npos) {
        c.file_name = std::string(Bounded(path.substr(slash + 1), kContentFileNameMax));
      }
    }
  }
  return c;
}

std::string UnfetchedContentPage(bool browser, const SubmittedContent& content) {
  if (!content.not_allowed_url.empty()) return UrlNotAllowedPage(browser, content.not_allowed_url);
  if (!content.unfetched_url.empty()) {
    FetchedUrl fetched;
    fetched.busy = content.fetch_busy;
    return UnfetchedUrlPage(browser, content.unfetched_url, fetched);
  }
  return {};
}

std::string HexTextToBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  int high = -1;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    if (high < 0) {
      high = HexDigitValue(c);
    } else {
      out.push_back(static_cast<char>((high << 4) | HexDigitValue(c)));
      high = -1;
    }
  }
  return out;
}

std::string BytesToHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(NibbleToHex(c >> 4));
    out.push_back(NibbleToHex(c & 0x0F));
  }
  return out;
}

std::string CleanContentFileName(std::string_view name) {
  std::string clean(Bounded(name, kContentFileNameMax));
  ReplaceFileNameChars(clean);
  return SafeFileName(clean);
}

std::string NextDefaultName(std::string_view prefix, std::atomic<unsigned>& counter) {
  const unsigned n = counter.fetch_add(1) + 1;
  return std::string(prefix) + StringPrintf("-%03u", n);
}

std::optional<std::string> WriteTempContentFile(const std::string& name, std::string_view data) {
  const std::string dir = UploadDirectory();
  if (!platform::EnsureDirectory(dir)) return std::nullopt;
  const std::string base = FitFileName(SafeFileName(name), kTempFileNameMax - 3);
  for (unsigned n = 0; n <= kTempNameTries; ++n) {
    const std::string path = dir + (n == 0 ? base : NumberedName(base, n));
    std::optional<platform::ShareFile> file = platform::ShareFile::CreateExclusive(path);
    if (!file) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    if (!file->Write(data)) {
      file->DeleteAndClose();
      return std::nullopt;
    }
    file->Close();
    return path;
  }
  return std::nullopt;
}

std::string ContentErrorPage(bool browser, std::string_view title, std::string_view heading,
                             std::string_view detail) {
  std::string page = PageHead(browser ? "HTTP/1.0 200 OK" : "HTTP/1.0 400 Bad Request");
  page += "<HTML><HEAD><TITLE>\r\n";
  page += HtmlEscape(title);
  page += "\r\n</TITLE></HEAD><BODY><H1>\r\n";
  page += HtmlEscape(heading);
  page += "\r\n</H1>\r\n";
  if (!detail.empty()) {
    page += HtmlEscape(detail);
    page += "\r\n";
  }
  page += "</BODY></HTML>\r\n";
  return page;
}

std::string MmsRequestStart(const Submission& s) {
  std::string r = "GET /?PhoneNumber=";
  for (size_t i = 0; i < s.recipients.size(); ++i) {
    if (i > 0) r += ",";
    r += UrlEncodeValue(s.recipients[i]);
  }
  return r;
}

std::string MmsRequestEnd(const WebRequest& request, const Submission& s,
                          const SmsSettings& settings, std::string_view file_name) {
  std::string r = "&MMSFILE=" + UrlEncodeValue(file_name);
  if (!s.sender.empty()) r += "&SENDER=" + UrlEncodeValue(s.sender);
  if (!s.validity.empty()) r += "&VALIDITY=" + UrlEncodeValue(s.validity);
  if (s.reply_requested) r += "&ReplyRequested=Yes";
  if (s.receipt_requested) r += "&ReceiptRequested=Yes";
  for (const std::string& name : settings.extra_http_args) {
    const std::string value = RequestValue(request, name);
    if (value.empty()) continue;
    r += "&" + UrlEncodeValue(name) + "=" + UrlEncodeValue(value);
  }
  r += " HTTP/1.0\r\n\r\n";
  return r;
}

void DiscardMmsHandOver(const MmsHandOver& hand_over) {
  for (const std::string& path : hand_over.files) platform::DeleteFileShared(path);
}

size_t MaxFragmentCount() {
  const long n = Gateway().settings.max_ring_tone_fragment_count;
  return n > 0 ? static_cast<size_t>(n) : 6;
}

ContentOutcome SubmitSmartMessage(const WebRequest& request, const Submission& s,
                                  const SmsSettings& settings, const SmartMessage& m) {
  ContentOutcome outcome;
  const std::string& account = s.who.account;
  if (m.parts == 0 || !m.part) return outcome;
  AccountingMessage accounting;
  accounting.account = account;
  accounting.submit_ip = s.who.peer;
  accounting.sender = s.sender;
  accounting.pid = m.pid;
  accounting.dcs = m.dcs;

  if (!account.empty()) {
    const uint32_t count = static_cast<uint32_t>(s.recipients.size() * m.parts);
    std::string reason;
    AccountingMessage admit = accounting;
    admit.binary = m.admit_binary;
    admit.udh_hex = m.admit_udh;
    admit.data = m.admit_data;
    if (!AdmitAccountMessages(account, admit, s.recipients, count, reason)) {
      outcome.page = QuotaExceededPage(s.who.browser, reason);
      return outcome;
    }
  }

  SmsQueueFields fields = CommonQueueFields(s);
  fields.pid = m.pid;
  fields.dcs = m.dcs;
  fields.binary = m.binary;

  const std::string sub = settings.separate_user_queues ? account : std::string();
  const uint32_t count = static_cast<uint32_t>(m.parts);
  uint32_t written = 0;
  for (size_t i = 0; i < s.recipients.size(); ++i) {
    const std::string& recipient = s.recipients[i];
    const std::string directory = GetQueueDirectory(sub, static_cast<uint32_t>(i));
    const uint8_t reference = count > 1 ? NextFreeConcatReference(directory, recipient) : 0;
    fields.phone_number = recipient;
    for (uint32_t part = 0; part < count; ++part) {
      m.part(reference, part, fields.udh, fields.data);
      const std::string text =
          SmsQueueFileText(fields, QueueKeyOrder::kParts, &request, &settings.extra_http_args);
      std::optional<std::string> path =
          count == 1 || m.unique_names
              ? CreateUniqueFile(directory, "req", text)
              : CreateSegmentQueueFile(directory, recipient, reference, count, part + 1, text);
      if (!path) {  // that part is neither sent nor charged
        outcome.not_queued.Add(recipient);
        continue;
      }
      const std::string name = std::string(FileBaseName(*path));
      WriteSmsWebLog(s.who.peer, account, name, m.web_type_word);
      if (!account.empty()) {
        MessageDetails details;
        details.binary = true;
        details.pid = m.pid;
        details.dcs = m.dcs;
        details.udh = fields.udh;
        details.sender = s.sender;
        WriteUserSmsLog(account, "SMSSubmit", recipient, s.who.peer, name, m.account_type_word,
                        details);
        AccountingMessage notify = accounting;
        notify.binary = true;
        notify.udh_hex = fields.udh;
        AccountingNotify(notify, recipient, name);
        ++written;
      }
      outcome.answers.push_back(
          StringPrintf("MessageID=%s, Recipient=%s", name.c_str(), recipient.c_str()));
    }
  }
  if (!account.empty() && written > 0) {
    ChargeAccountMessages(account, written);
  }
  return outcome;
}

// ---- Ring tones ----

RingToneOut ParseRingToneOut(std::string_view value) {
  if (StartsWithNoCase(value, "NokiaSCKL")) return RingToneOut::kNokiaSckl;
  if (StartsWithNoCase(value, "Nokia")) return RingToneOut::kNokia;
  if (StartsWithNoCase(value, "EMSShort")) return RingToneOut::kEmsShort;
  if (StartsWithNoCase(value, "EMS")) return RingToneOut::kEms;
  return RingToneOut::kMidi;
}

RingToneFormat DetectRingToneFormat(std::string_view data, std::string& file_name) {
  if (StartsWithNoCase(data, "MThd")) return kRingToneMidi;
  const size_t colon = data.find(':');
  if (colon != std::string_view::npos) {
    bool equals = false;
    bool empty_settings = false;
    bool printable = false;
    for (size_t i = colon + 1; i < data.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(data[i]);
      if (c == '=') {
        equals = true;
        break;
      }
      if (c == ':') {
        empty_settings = !printable;
        break;
      }
      if (c > 0x20) printable = true;
    }
    if (equals) {
      std::string_view name = SkipSpaces(data);
      size_t end = 0;
      while (end < name.size() && name[end] != ':' && !IsControl(name[end])) ++end;
      name = Bounded(name.substr(0, end), kRingToneNameMax);
      if (!name.empty()) file_name = std::string(name) + ".midi";
    }
    if (equals || empty_settings) return kRingToneRtttl;
  }
  if (FindTextNoCase(data, "MELODY:") != std::string_view::npos) {
    const size_t at = data.find("NAME:");
    if (file_name.empty() && at != std::string_view::npos) {
      std::string_view name = SkipSpaces(data.substr(at + 5));
      size_t end = 0;
      while (end < name.size() && static_cast<unsigned char>(name[end]) > 0x20) ++end;
      name = Bounded(name.substr(0, end), kRingToneNameMax);
      if (!name.empty()) file_name = std::string(name) + ".midi";
    }
    return kRingToneIMelody;
  }
  return kRingToneUnknown;
}

namespace {

size_t SkipBlanks(std::string_view text, size_t at) {
  while (at < text.size() && text[at] == ' ') ++at;
  return at;
}

// Past an optional CR and an optional LF.
size_t SkipLineEnd(std::string_view text, size_t at) {
  if (at < text.size() && text[at] == '\r') ++at;
  if (at < text.size() && text[at] == '\n') ++at;
  return at;
}

// Removes every line that holds keyword, from the keyword to the end of its
// line and its line end.
void RemoveKeywordLines(std::string& text, std::string_view keyword) {
  size_t at = text.find(keyword);
  while (at != std::string::npos) {
    size_t end = at + keyword.size();
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    text.erase(at, SkipLineEnd(text, end) - at);
    at = text.find(keyword, at);
  }
}

}  // namespace

IMelodySplit SplitIMelody(std::string_view text, bool short_form) {
  IMelodySplit split;
  const size_t keyword = FindTextNoCase(text, "MELODY:");
  if (keyword == std::string_view::npos) {
    split.melody = std::string(text);
  } else {
    const size_t notes = SkipBlanks(text, keyword + 7);
    size_t notes_end = notes;
    while (notes_end < text.size() && !IsControl(text[notes_end])) ++notes_end;
    split.head = std::string(text.substr(0, notes));
    split.melody = std::string(text.substr(notes, notes_end - notes));
    split.tail = std::string(text.substr(notes_end));
    if (split.tail.size() >= 2 && !split.tail.ends_with("\r\n")) split.tail += "\r\n";
    // The phone's default beat of 120 need not be sent.
    const size_t beat = split.head.find("BEAT:");
    if (beat != std::string::npos) {
      const size_t value = SkipBlanks(split.head, beat + 5);
      std::string_view rest = std::string_view(split.head).substr(value);
      if (rest.starts_with("120") &&
          (rest.size() == 3 || !std::isdigit(static_cast<unsigned char>(rest[3])))) {
        const size_t end = SkipLineEnd(split.head, SkipBlanks(split.head, value + 3));
        split.head.erase(beat, end - beat);
      }
    }
  }
  if (short_form) {
    split.head = "MELODY:";
    split.tail.clear();
  }
  if (split.head.size() + split.tail.size() <= kIMelodyFrameMax) {
    split.continuation_head = split.head;
    for (std::string_view k : {"NAME:", "COMPOSER:", "BEAT:", "STYLE:", "VOLUME:"}) {
      RemoveKeywordLines(split.continuation_head, k);
    }
  }
  return split;
}

EmsTone PlanEmsTone(std::string_view imelody, bool short_form, size_t max_parts) {
  EmsTone tone;
  const IMelodySplit split = SplitIMelody(imelody, short_form);
  const size_t frame = split.head.size() + split.tail.size();
  if (frame > kIMelodyFrameMax) {
    // The lines around the notes alone fill a message.
    tone.error = kTooLarge;
    return tone;
  }
  const std::string& melody = split.melody;
  if (frame + melody.size() + 4 <= 140) {
    tone.texts.push_back(split.head + melody + split.tail);
    return tone;
  }
  const size_t first = 128 - frame;
  const size_t later = 131 - (split.continuation_head.size() + split.tail.size());
  const size_t parts = (melody.size() - first + later - 1) / later + 1;
  if (parts > max_parts) {
    tone.error = kTooLarge;
    return tone;
  }
  tone.texts.push_back(split.head + melody.substr(0, first) + split.tail);
  for (size_t at = first; at < melody.size(); at += later) {
    tone.texts.push_back(split.continuation_head + melody.substr(at, later) + split.tail);
  }
  return tone;
}

std::string EmsTone::Udh(uint8_t reference, size_t index) const {
  if (index >= texts.size()) return {};
  const std::string& text = texts[index];
  const unsigned n = static_cast<unsigned>(text.size());
  const unsigned count = static_cast<unsigned>(texts.size());
  std::string udh;
  if (count == 1) {
    udh = HexByte(n + 3) + "0C" + HexByte(n + 1) + "00";
  } else {
    udh = HexByte(n + (index == 0 ? 11 : 8)) + "0003" + HexByte(reference) + HexByte(count) +
          HexByte(static_cast<unsigned>(index + 1));
    if (index == 0) udh += "1301" + HexByte(count);
    udh += "0C" + HexByte(n + 1) + "00";
  }
  return udh + BytesToHex(text);
}

size_t NokiaToneParts(size_t hex_length) {
  const size_t octets = hex_length / 2;
  return octets <= 133 ? 1 : (octets + 127) / 128;
}

size_t ScklToneParts(size_t text_length) {
  // Whole parts of 118 characters and one for the rest, never an empty
  // last part.
  return text_length <= 129 ? 1 : (text_length + 117) / 118;
}

RingToneTools RingToneTools::Gateway() {
  RingToneTools tools;
  tools.convert = [](std::string& data, int from, int to) {
    std::vector<uint8_t> bytes(data.begin(), data.end());
    if (!ConvertRingTone(bytes, from, to)) return false;
    data.assign(bytes.begin(), bytes.end());
    return true;
  };
  tools.fetch = FetchForRequester;
  return tools;
}

ContentOutcome SubmitRingTone(const WebRequest& request, const Submission& s,
                              const SmsSettings& settings, const RingToneTools& tools) {
  SubmittedContent content = ReadSubmittedContent(request, "RingToneDataText", "RingToneDataFile",
                                                  "RingToneDataURL", tools.fetch, s.who);
  ContentOutcome out;
  out.page = UnfetchedContentPage(s.who.browser, content);
  if (!out.page.empty()) return out;
  std::string tone = std::move(content.data);
  std::string file_name = std::move(content.file_name);
  if (StartsWithNoCase(tone, "4D546864")) tone = HexTextToBytes(tone);
  int format = DetectRingToneFormat(tone, file_name);
  const RingToneOut form = ParseRingToneOut(RequestValue(request, "RingToneOut", kOutFormMax));

  if (format == kRingToneUnknown && form != RingToneOut::kMidi) {
    out.page = ContentErrorPage(s.who.browser, "Invalid Ring Tone Data",
                                "Error:  Unable to determine format of ring tone data", "");
    return out;
  }
  const int target = TargetFormat(form);
  if (format != kRingToneUnknown && format != target) {
    if (tools.convert && tools.convert(tone, format, target)) format = target;
    if (format != target) {
      WriteDebugLog(kLogName, StringPrintf("Ringtone conversion %d to %d failed", format, target));
      out.page = RingToneFailurePage(s.who.browser, kConversionFailed);
      return out;
    }
  }
  switch (form) {
    case RingToneOut::kMidi:
      return MidiForm(request, s, settings, tone, file_name);
    case RingToneOut::kEms:
    case RingToneOut::kEmsShort:
      return EmsForm(request, s, settings, tone, form == RingToneOut::kEmsShort);
    case RingToneOut::kNokia:
    case RingToneOut::kNokiaSckl: {
      std::optional<std::string> hex = SmartMessagingHex(tone);
      if (!hex) {
        WriteDebugLog(kLogName, "Ringtone converter gave no Smart Messaging hexadecimal text");
        out.page = RingToneFailurePage(s.who.browser, kConversionFailed);
        return out;
      }
      return form == RingToneOut::kNokia ? NokiaForm(request, s, settings, *hex)
                                         : ScklForm(request, s, settings, *hex);
    }
  }
  return out;
}

}  // namespace gw
