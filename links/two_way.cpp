#include "links/two_way.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "core/alerts.h"
#include "core/codepage.h"
#include "core/debug_log.h"
#include "core/gateway_state.h"
#include "core/group_commit.h"
#include "core/gsm7.h"
#include "core/http_client.h"
#include "core/ini.h"
#include "core/sms_segments.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/template.h"
#include "core/text_encoding.h"
#include "links/local_delivery.h"
#include "platform/os/dir_list.h"
#include "platform/os/process.h"
#include "platform/os/share_file.h"

namespace gw {
namespace {

constexpr auto npos = std::string_view::npos;
constexpr const char* kChooseLog = "GetProgramToExecute";
constexpr const char* kWorkerLog = "ThreadProcessInboundSMS";

// Command entries 1 to this number are read whatever gaps there are.
constexpr int kAlwaysReadEntries = 201;
constexpr size_t kEntryValueSize = 1024;
constexpr size_t kKeywordMax = 249;
constexpr size_t kCommandMax = 2047;
constexpr size_t kRecipientPatternsMax = 1023;
constexpr size_t kFirstWordMax = 199;
constexpr size_t kFirstWordBuffer = 200;
constexpr size_t kDataBuffer = 8192;
constexpr size_t kReceiptIdMax = 149;
constexpr size_t kSmppOptionPartMax = 99;
constexpr size_t kReplyTextMax = 8191;
constexpr size_t kReplyBuffer = 10240;
constexpr size_t kSmsDomainSize = 100;
// A value no INI line can hold: the default that tells a missing entry from an
// empty one.
constexpr std::string_view kMissing = "\n";

constexpr std::string_view kSystemErrorReply =
    "Command not completed.  System error executing associated command.";
constexpr std::string_view kContentTypeReply =
    "Command not completed.  Request returned invalid content type:  ";
constexpr std::string_view kBlankResponse = "Command response is blank, no reply will be sent";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool IsUrlCommand(std::string_view command) {
  return StartsWithNoCase(command, "http://") || StartsWithNoCase(command, "https://");
}

bool IsMailCommand(std::string_view command) {
  return StartsWithNoCase(command, "mailto:");
}

void LogLine(std::string_view routine, std::string_view text) {
  WriteDebugLog(routine, text);
}

struct CommandEntry {
  std::string keyword;
  std::string command;
  bool reply = false;
  std::string recipients;
};

// One entry value: tab-separated fields. A value with fewer than two tabs has
// its last blank, and then if needed the blank before it, turned into tabs,
// so "KEYWORD command Yes" works for commands without blanks.
std::optional<CommandEntry> ParseCommandEntry(std::string value) {
  size_t tabs = static_cast<size_t>(std::count(value.begin(), value.end(), '\t'));
  for (int repairs = 0; tabs < 2 && repairs < 2; ++repairs) {
    size_t blank = value.rfind(' ');
    if (blank == std::string::npos) break;
    value[blank] = '\t';
    ++tabs;
  }
  if (tabs == 0) return std::nullopt;
  std::array<std::string_view, 4> fields{};
  std::string_view rest(value);
  for (size_t i = 0; i < fields.size(); ++i) {
    size_t tab = rest.find('\t');
    fields[i] = rest.substr(0, tab);
    if (tab == npos) break;
    rest.remove_prefix(tab + 1);
  }
  CommandEntry entry;
  entry.keyword = std::string(fields[0].substr(0, kKeywordMax));
  entry.command = std::string(fields[1].substr(0, kCommandMax));
  entry.reply = IsTrueSetting(fields[2]);
  entry.recipients = std::string(fields[3].substr(0, kRecipientPatternsMax));
  return entry;
}

// An argument written so that platform::SplitCommandLine reads it back as it
// is: quoted when it is empty or holds a blank, tab or quote, with the
// backslashes before a quote (and before the closing quote) doubled.
void AppendQuotedArgument(std::string& out, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == npos) {
    out += arg;
    return;
  }
  out += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out += c;
    backslashes = 0;
  }
  out.append(2 * backslashes, '\\');
  out += '"';
}

// The program name is read up to the next quote when it starts with one, else
// up to the first blank; it comes from SplitCommandLine, so it holds no quote
// when it holds a blank.
std::string JoinCommandLine(const std::vector<std::string>& args) {
  std::string line;
  if (args.empty()) return line;
  if (args[0].empty() || args[0].find_first_of(" \t") != npos) {
    line += '"' + args[0] + '"';
  } else {
    line += args[0];
  }
  for (size_t i = 1; i < args.size(); ++i) {
    line += ' ';
    AppendQuotedArgument(line, args[i]);
  }
  return line;
}

// The "SMPPOption_<name>=<value>" items of the message whose name has a
// non-empty [SMPPOptions] entry, as "&name=value" with both percent-encoded.
std::string SmppOptionArguments(std::string_view options) {
  constexpr std::string_view kPrefix = "SMPPOption_";
  std::string out;
  size_t at = 0;
  while ((at = options.find(kPrefix, at)) != npos) {
    at += kPrefix.size();
    std::string_view item = options.substr(at);
    size_t eq = item.find('=');
    if (eq == npos) break;
    std::string_view name = item.substr(0, std::min(eq, kSmppOptionPartMax));
    std::string_view value = item.substr(eq + 1);
    value = value.substr(0, std::min(value.find(';'), kSmppOptionPartMax));
    at += eq + 1;
    if (name.empty() || GatewayIniString("SMPPOptions", name, "", 1024).empty()) continue;
    out += '&' + UrlEncodeValue(std::string(kPrefix) + std::string(name)) + '=' +
           UrlEncodeValue(value);
  }
  return out;
}

std::string ReceiptPlaceholderValue(std::string_view receipt_id) {
  if (receipt_id.empty()) return {};
  std::string id(receipt_id.substr(0, kReceiptIdMax));
  if (id.size() >= 4 &&
      platform::EqualsNoCase(std::string_view(id).substr(id.size() - 4), ".req")) {
    id.resize(id.size() - 4);
  }
  return id + ".req";
}

std::string FirstWord(std::string_view data) {
  std::string_view word = data.substr(0, kFirstWordMax);
  for (size_t i = 0; i < word.size(); ++i) {
    if (static_cast<unsigned char>(word[i]) <= 0x20) return std::string(word.substr(0, i));
  }
  return std::string(word);
}

// The code page named by ReceiveSMSCharset, 0 for UTF-8 or an unknown name.
int ReceiveCharsetCodePage(std::string* charset_out = nullptr) {
  std::string charset = GatewayIniString("GORVAN", "ReceiveSMSCharset", "", 100);
  if (charset_out) *charset_out = charset;
  if (charset.empty() || platform::EqualsNoCase(charset, "utf-8")) return 0;
  return CharsetToCodePage(charset);
}

// ---- Execution ----

void QueueReply(const TwoWayMessage& message, std::string_view text) {
  if (message.receipt) {
    WriteDebugLog(kWorkerLog, "No reply sent: the message is a delivery receipt");
    return;
  }
  BuildSMSReply(message.sender, message.recipient, text);
}

CommandOutcome ExecuteUrl(const TwoWayCommand& command, const TwoWayMessage& message,
                          std::string_view proxy) {
  UrlResponse response;
  const bool ok = RetrieveURL(command.command, proxy, response, 0, true);
  // An answer whose status is no number at all is still an answer.
  if (!ok && response.data.empty()) return CommandOutcome::kKeepForNextPass;

  std::string_view data(response.data);
  size_t first = data.find(' ');
  while (first != npos && first < data.size() && data[first] == ' ') ++first;
  const char kind = (first != npos && first < data.size()) ? data[first] : '\0';
  if (kind >= '0' && kind <= '9' && kind != '2') {
    WriteDebugLog(kWorkerLog, "HTTP response indicates error");
    WriteDebugLog(kWorkerLog, data);
    return CommandOutcome::kBad;
  }
  if (!command.reply) {
    WriteDebugLog(kWorkerLog, data);
    return CommandOutcome::kDone;
  }
  if (!StartsWithNoCase(response.content_type, "text/plain")) {
    std::string reply = std::string(kContentTypeReply) + response.content_type;
    WriteDebugLog(kWorkerLog, reply);
    QueueReply(message, reply);
    return CommandOutcome::kDone;
  }
  std::string body(SkipWhitespace(ok ? response.body() : std::string_view()));
  WriteDebugLog(kWorkerLog, body);
  if (body.empty()) {
    WriteDebugLog(kWorkerLog, kBlankResponse);
    return CommandOutcome::kDone;
  }
  body.resize(std::min(body.size(), kReplyTextMax));
  std::string charset;
  if (int code_page = ReceiveCharsetCodePage(&charset); code_page != 0) {
    WriteDebugLog(kWorkerLog, "Converting character set for 2-way command response to " + charset);
    CodePageToUtf8(body, kDataBuffer * 2, code_page);
  }
  QueueReply(message, body);
  return CommandOutcome::kDone;
}

// The sender as the local part of the mail's From address: a phone number
// stays as it is; any other character than a letter, a digit, '+', '-', '.'
// or '_' becomes '_', so that an originator such as "<a@b.example>" or one
// with blanks cannot name another mailbox than one at the SMS domain.
std::string MailLocalPart(std::string_view sender) {
  std::string local(sender);
  for (char& c : local) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '-' || c == '.' || c == '_';
    if (!keep) c = '_';
  }
  return local;
}

CommandOutcome ExecuteMail(const TwoWayCommand& command, const TwoWayMessage& message) {
  std::string address = command.command.substr(std::string_view("mailto:").size());
  if (address.find('@') == std::string::npos) {
    std::string reply = "Invalid e-mail recipient: " + address +
                        ".  Please specify a valid e-mail address to start the text of your "
                        "message.";
    reply.resize(std::min(reply.size(), kReplyBuffer - 1));
    QueueReply(message, reply);
    return CommandOutcome::kDone;
  }
  const std::string domain = RelayIniString("PLENKO", "SMSDomainName", "unknown", kSmsDomainSize);
  // Header values lose their line breaks (SpoolText), so neither the address
  // nor the sender can add header lines; the text after the empty line is
  // the body as it is.
  SpoolText head;
  head.Line("To: " + address)
      .Line("From: " + MailLocalPart(message.sender) + "@" + domain)
      .Line("Subject: SMS")
      .Line("Content-type: text/plain; charset=\"utf-8\"")
      .Line("");
  const std::string directory = ProgramDirectory() + kAlertMailDirectory;
  platform::EnsureDirectory(directory);
  std::optional<platform::ShareFile> mail =
      CreateUniqueFileClaimed(directory + "/", "RFC", head.str() + message.data);
  // The received message goes only once its mail is on stable storage.
  if (!mail || !SyncNewFile(mail->fd(), directory, true)) {
    if (mail) mail->DeleteAndClose();
    WriteDebugLog(kWorkerLog, "Unable to create e-mail file in " + directory + "/");
    return CommandOutcome::kKeepForNextPass;
  }
  mail->Close();
  return CommandOutcome::kDone;
}

std::string ReadOutput(const std::string& path) {
  std::string out;
  auto file = platform::ShareFile::OpenRead(path);
  if (!file) return out;
  out.resize(kTwoWayOutputMax);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(file->fd(), out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

CommandOutcome ExecuteProgram(const TwoWayCommand& command, const TwoWayMessage& message,
                              int wait_ms) {
  platform::ProcessOptions options;
  if (command.reply) {
    std::optional<std::string> path = CreateUniqueFile(ProgramDirectory(), "tmp", "");
    if (!path) {
      WriteDebugLog(kWorkerLog, "Unable to create output file");
      return CommandOutcome::kKeepForNextPass;
    }
    options.output_path = *path;
  }
  auto remove_output = [&] {
    if (!options.output_path.empty()) ::unlink(options.output_path.c_str());
  };

  std::optional<platform::ChildProcess> child =
      platform::ChildProcess::Start(command.command, options);
  if (!child) {
    WriteDebugLog(kWorkerLog, StringPrintf("Error %d starting the command", errno));
    remove_output();
    QueueReply(message, kSystemErrorReply);
    return CommandOutcome::kDone;
  }
  // A program still running after the wait runs on; the child object hands
  // it to the background reaper when it goes.
  child->Wait(wait_ms);
  if (!command.reply) return CommandOutcome::kDone;

  std::string output = ReadOutput(options.output_path);
  remove_output();
  WriteDebugLog(kWorkerLog, output);
  if (SkipWhitespace(output).empty()) {
    WriteDebugLog(kWorkerLog, kBlankResponse);
    return CommandOutcome::kDone;
  }
  if (long code_page = Gateway().settings.default_code_page; code_page != 0) {
    CodePageToUtf8(output, kReplyBuffer * 2, static_cast<int>(code_page));
  }
  QueueReply(message, SkipWhitespace(output));
  return CommandOutcome::kDone;
}

// ---- Replies ----

std::string ReplyHead(std::string_view recipient) {
  SpoolText head;
  head.Section("SMS")
      .Key("SubmittedBy", "Auto-response to " + std::string(recipient))
      .Key("SubmitUser", "internalsys-2way");
  return head.str();
}

void WriteReplyFiles(std::string_view recipient, std::string_view sender,
                     const std::vector<std::string>& parts, uint8_t dcs, bool with_sender) {
  const std::string directory = GetQueueDirectory();
  const uint8_t reference = NextFreeConcatReference(directory, recipient);
  const size_t count = parts.size();
  for (size_t i = 0; i < count; ++i) {
    SpoolText text;
    text.Key("PhoneNumber", recipient)
        .Key("Data", parts[i])
        .Key("UDH", ConcatPartUdh(reference, count, i + 1))
        .Key("pid", "00")
        .Key("dcs", StringPrintf("%02X", dcs))
        .Key("Binary", "1");
    std::string content = ReplyHead(recipient);
    if (with_sender && !sender.empty()) content += SpoolText().Key("Sender", sender).str();
    content += text.str();
    std::string error;
    if (!CreateSegmentQueueFile(directory, recipient, reference, static_cast<uint32_t>(count),
                                static_cast<uint32_t>(i + 1), content, &error)) {
      WriteDebugLog(kWorkerLog, "Unable to create reply segment: " + error);
    }
  }
}

void WriteSingleReply(std::string_view recipient, std::string_view data_key_line) {
  const std::string directory = GetQueueDirectory();
  if (!CreateUniqueFile(directory, "req", ReplyHead(recipient) + std::string(data_key_line))) {
    WriteDebugLog(kWorkerLog, "Unable to create reply file in " + directory);
  }
}

}  // namespace

// ---- Matching ----

bool MatchWildcard(std::string_view pattern, std::string_view text) {
  size_t p = 0;
  size_t t = 0;
  while (p < pattern.size() && t < text.size()) {
    const char c = pattern[p];
    if (c == '?') {
      ++p;
      ++t;
      continue;
    }
    if (c == '*') {
      ++p;
      const size_t end = pattern.find_first_of("*?", p);
      std::string_view literal = pattern.substr(p, end == npos ? npos : end - p);
      if (literal.empty()) return true;
      const size_t found = FindTextNoCase(text.substr(t), literal);
      if (found == npos) break;
      t += found;  // the literal is then compared below, character by character
      continue;
    }
    if (CharToUpper(c) != CharToUpper(text[t])) return false;
    ++p;
    ++t;
  }
  if (t < text.size()) return false;
  return p == pattern.size() || pattern.substr(p) == "*";
}

bool MatchWildcardList(std::string_view list, std::string_view text) {
  for (;;) {
    const size_t comma = list.find(',');
    if (MatchWildcard(SkipSpaces(list.substr(0, comma)), text)) return true;
    if (comma == npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// ---- Command choice ----

bool GetProgramToExecute(TwoWayMessage& message, TwoWayCommand& command) {
  const std::string receipt_id = ReceiptPlaceholderValue(message.receipt_message_id);
  std::string first_word = FirstWord(message.data);

  std::optional<CommandEntry> choice;
  size_t best = 0;
  bool restricted_seen = false;
  bool missing_seen = false;
  for (int i = 1;; ++i) {
    if (i > kAlwaysReadEntries && missing_seen) break;
    std::string value = GatewayIniString("GORVAN", "ReceiveSMSCommand" + std::to_string(i),
                                         kMissing, kEntryValueSize);
    if (value == kMissing) {
      missing_seen = true;
      continue;
    }
    std::optional<CommandEntry> entry = ParseCommandEntry(std::move(value));
    if (!entry || !MatchWildcard(entry->keyword, first_word)) continue;
    const bool restricted = !entry->recipients.empty() && entry->recipients[0] != '*';
    if (restricted) {
      if (!MatchWildcardList(entry->recipients, message.recipient)) continue;
      if (!restricted_seen) {
        // A matching recipient restriction outranks every unrestricted entry.
        restricted_seen = true;
        best = 0;
        choice.reset();
      }
    } else if (restricted_seen) {
      continue;
    }
    size_t score = entry->keyword.size();
    if (platform::EqualsNoCase(first_word, entry->keyword)) score = first_word.size() + 1;
    if (score > best) {
      best = score;
      choice = std::move(entry);
    }
  }
  if (choice && message.binary && FindTemplateTag(choice->command, "@@Binary@@") == npos) {
    choice.reset();
  }
  if (!choice) return false;
  WriteDebugLog(kChooseLog, choice->command);

  std::string charset;
  const int code_page = ReceiveCharsetCodePage(&charset);
  if (code_page != 0) {
    WriteDebugLog(kChooseLog, "Converting character set for received SMS message to " + charset);
  }
  const EncodingLog log = LogLine;
  std::string& data = message.data;
  std::string filled = choice->command;

  if (IsMailCommand(filled)) {
    if (FindTemplateTag(filled, "@@SMSPREFIX@@") != npos) {
      ReplaceTag(filled, "@@SMSPREFIX@@", first_word);
      data = std::string(SkipSpaces(std::string_view(data).substr(first_word.size())));
    }
  } else {
    const bool url = IsUrlCommand(filled);
    if (url) {
      if (code_page != 0) {
        UTF8ToLocalString(first_word, kFirstWordBuffer, code_page, log);
        UTF8ToLocalString(data, kDataBuffer, code_page, log);
      }
    } else {
      WriteDebugLog("smsData Before", data);
      const int program_page =
          code_page != 0 ? code_page : static_cast<int>(Gateway().settings.default_code_page);
      if (program_page != 0) {
        UTF8ToLocalString(first_word, kFirstWordBuffer, program_page, log);
        UTF8ToLocalString(data, kDataBuffer, program_page, log);
      }
      WriteDebugLog("smsData After", data);
      for (char& c : data) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
      }
    }
    std::string_view after_word =
        SkipSpaces(std::string_view(data).substr(std::min(first_word.size(), data.size())));
    const std::string pid = StringPrintf("%02X", message.pid);
    const std::string dcs = StringPrintf("%02X", message.dcs);
    const TagStyle style = url ? TagStyle::kUrlEncoded : TagStyle::kPlain;
    const TagValue tags[] = {
        {"@@SENDER@@", message.sender, style},
        {"@@RECIP@@", message.recipient, style},
        {"@@SMSPREFIX@@", first_word, style},
        {"@@FULLSMS@@", data, style},
        {"@@SMS@@", after_word, style},
        {"@@Binary@@", message.binary ? "1" : "0", style},
        {"@@UDH@@", message.udh, style},
        {"@@PID@@", pid, style},
        {"@@DCS@@", dcs, style},
        {"@@MESSAGEID@@", message.message_id, style},
        {"@@RECEIPTMESSAGEID@@", receipt_id, style},
        {"@@SERVICETYPE@@", message.service_type, style},
        {"@@SMSCROUTE@@", message.route_name, style},
        {"@@MSGDATE@@", message.date, style},
        {"@@MSGTIME@@", message.time, style},
    };
    if (url) {
      ReplaceTags(filled, tags);
      filled += SmppOptionArguments(message.smpp_options);
    } else {
      // Each argument is filled on its own, the program name not at all, so
      // no value can add arguments or choose the program.
      std::vector<std::string> args = platform::SplitCommandLine(filled);
      for (size_t i = 1; i < args.size(); ++i) ReplaceTags(args[i], tags);
      filled = JoinCommandLine(args);
    }
  }
  command.command = std::move(filled);
  command.reply = choice->reply;
  WriteDebugLog(kChooseLog, command.command);
  return true;
}

// ---- Execution ----

CommandOutcome ExecuteTwoWayCommand(const TwoWayCommand& command, const TwoWayMessage& message,
                                    std::string_view proxy, int program_wait_ms) {
  WriteDebugLog(kWorkerLog, "Executing " + command.command);
  if (IsUrlCommand(command.command)) return ExecuteUrl(command, message, proxy);
  if (IsMailCommand(command.command)) return ExecuteMail(command, message);
  return ExecuteProgram(command, message, program_wait_ms);
}

// ---- Replies ----

void BuildSMSReply(std::string_view recipient, std::string_view sender, std::string_view text) {
  if (!IsDeliverableRecipient(recipient, {})) {
    // A sender such as an alphanumeric name cannot be answered: the reply
    // would leave with an empty destination.
    WriteDebugLog(kWorkerLog, "No reply sent: the sender address \"" + std::string(recipient) +
                                  "\" is not a phone number");
    return;
  }
  const GatewaySettings& settings = Gateway().settings;
  std::string reply(text);
  ReplaceGreekLookalikes(reply, kDataBuffer);
  if (UTF8StringRequiresUnicodeEncoding(reply, LogLine)) {
    WriteDebugLog(kWorkerLog, "SMS message must be submitted with Unicode");
    WriteDebugLog(kWorkerLog, reply);
    std::u16string units;
    Utf8ToUcs2(reply, units, kMaxTextUnits);
    std::u16string_view all(units);
    if (!settings.send_long_messages_as_is && all.size() > kSingleUcs2UnitsMax) {
      WriteReplyFiles(recipient, sender, SplitUcs2Parts(all), 0x08, true);
      return;
    }
    SpoolText data;
    data.Key("PhoneNumber", recipient)
        .Key("Data", UnitsToHex(all.substr(0, kSingleUcs2UnitsMax)))
        .Key("pid", "00")
        .Key("dcs", "08")
        .Key("Binary", "1");
    WriteSingleReply(recipient, data.str());
    return;
  }

  std::vector<uint8_t> septets(kMaxCountedSeptets);
  septets.resize(Utf8ToGsm(reply, septets));
  if (!settings.send_long_messages_as_is && septets.size() > kSingleSeptetsMax) {
    WriteReplyFiles(recipient, sender, SplitSeptetParts(septets, settings.alt_long_text),
                    settings.long_text_dcs, false);
    return;
  }
  SpoolText data;
  data.Key("PhoneNumber", recipient)
      .EscapedKey("Data", reply)
      .Key("pid", "00")
      .Key("dcs", "00")
      .Key("Binary", "0");
  WriteSingleReply(recipient, data.str());
}

}  // namespace gw
