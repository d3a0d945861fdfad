#include "links/modem_link.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/address_lists.h"
#include "core/debug_log.h"
#include "core/gateway_settings.h"
#include "core/gateway_state.h"
#include "core/ini.h"
#include "core/library_binding.h"
#include "core/link_section_name.h"
#include "core/strings.h"
#include "core/unusable_setting.h"
#include "links/modem_receive.h"
#include "links/queue_engine.h"
#include "links/sms_pdu.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/serial/serial_port.h"

namespace gw {
namespace {

constexpr const char* kOpenRoutine = "OpenDevice";
constexpr const char* kSpeedRoutine = "TestModemSpeed";
constexpr const char* kHammerRoutine = "HammerNonResponsiveModem";
constexpr const char* kDevicesSection = "Modem Devices";
constexpr size_t kDevicePathMax = 499;
constexpr size_t kCharsetNameMax = 20;
constexpr char kCtrlZ = '\x1A';
// Waits of the modem-sharing calls: one slice of the wait for the modem (the
// stop flag is looked at between slices), and the pauses around a release.
constexpr unsigned kAllocateSliceMs = 1000;
constexpr auto kReleasePause = std::chrono::milliseconds(5000);
constexpr auto kFullFunctionPause = std::chrono::milliseconds(5000);
constexpr auto kPassPause = std::chrono::milliseconds(1000);

// The modem-sharing entry points of the WSP library.
using ModemAllocateFn = void* (*)(const char*, unsigned int, const volatile int*);
using ModemRequestedFn = int (*)(void*);
using ModemReleaseFn = void (*)(void*);

bool Stopping() {
  return Gateway().stop.load();
}

void Pause(std::chrono::milliseconds d) {
  platform::SleepFor(d, &Gateway().stop);
}

int64_t NowSeconds() {
  return platform::MonotonicMs() / 1000;
}

long Milliseconds(const std::string& section, std::string_view key) {
  return GatewayNumberSetting(section, key, NumberReading::Range(0, INT32_MAX), 0);
}

bool ReceiveSmsSetting(const std::string& section) {
  std::string v = GatewayIniString(section, "ReceiveSMS", "", 50);
  if (v.empty()) v = GatewayIniString("GORVAN", "ReceiveSMS", "No", 50);
  return IsTrueSetting(v);
}

// The failure text of an unaccepted answer: bytes below 0x20 as blanks, the
// whole text shorter than 499 characters.
std::string ModemResponseFailure(std::string_view answer) {
  std::string text = "ERROR - Modem Response (2):  ";
  for (char c : answer) {
    if (text.size() >= kModemFailureTextMax) break;
    text.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  }
  return text;
}

class ModemLinkSender : public LinkSender {
 public:
  ModemLinkSender(const LinkSettings& settings, ModemSharing sharing)
      : settings_(settings),
        link_(settings.name),
        section_(LinkNameToSectionName(settings.name)),
        config_(ReadModemLinkConfig(settings.name)),
        sharing_(std::move(sharing)),
        smsc_(config_.smsc) {
    context_.link_name = link_;
    context_.phone_number = config_.phone_number;
  }

  ~ModemLinkSender() override { Close(); }

  std::string Open() override {
    reinit_ = false;
    if (sharing_.enabled() && handle_ == 0) {
      WriteDebugLog(link_, "Before ModemAllocate - " + link_);
      handle_ = sharing_.allocate(link_);
      WriteDebugLog(link_, StringPrintf("After ModemAllocate - %s - %s", link_.c_str(),
                                        handle_ ? "OK" : "Failed"));
      if (handle_ == 0) return "Modem Busy or Unavailable";
    }
    WriteDebugLog(link_, StringPrintf("Re-initializing modem:  %s ...", link_.c_str()));
    if (!OpenDevice()) {
      ReleaseModem(false);
      return "Modem Failure -- Unable to access modem, ensure that it is powered on and passes "
             "diagnostic tests.";
    }
    restore_command_.clear();
    const std::string failure = Initialise();
    if (!failure.empty()) {
      CloseModem();
      return failure;
    }
    receiving_ = false;
    health_clock_ = NowSeconds();
    consecutive_failures_ = 0;
    ReceiveSetUp();
    Bearer();
    std::string reply;
    channel_->Command("AT+CMEE=1", reply);
    SendConfigured(config_.post_init, "CommandPostInit");
    if (text_mode_) LearnCharset();
    WriteDebugLog(link_, StringPrintf("Modem initialization complete:  %s", link_.c_str()));
    // The first pass starts with a look at the storage.
    PollStorage();
    return "";
  }

  SendResult Send(const OutboundMessage& message) override {
    SendResult result;
    if (reinit_ || Stopping() || !channel_) {
      // The cycle ends after the file in hand: the rest stay queued.
      result.outcome = SendOutcome::kLeave;
      return result;
    }
    failure_text_.clear();
    const bool ok = SendOne(message);
    SendConfigured(config_.post_send, "CommandPostSend");
    if (ok) {
      consecutive_failures_ = 0;
      if (config_.delay_after_send_ms > 0) {
        Pause(std::chrono::milliseconds(config_.delay_after_send_ms));
      }
      AfterFile();
      return result;
    }
    if (config_.delay_after_error_ms > 0) {
      Pause(std::chrono::milliseconds(config_.delay_after_error_ms));
    }
    ++consecutive_failures_;
    reinit_ = true;
    result.outcome = SendOutcome::kFailed;
    result.error_text = failure_text_;
    return result;
  }

  bool GivesUp(const SendResult& result, uint32_t& retry_count, uint32_t retry_max_attempts,
               const std::string& path) override {
    (void)result;
    (void)path;
    const bool gives_up = GivesUpByCount(retry_count, retry_max_attempts);
    // A message given up for good does not question the modem.
    if (gives_up) reinit_ = false;
    return gives_up;
  }

  // After a failed message: learn the SMSC when the network asks for one,
  // test the modem, poll, and see whether another user waits.
  bool TestLink() override {
    if (reinit_ && smsc_.empty() && failure_text_.find("CMS ERROR") != std::string::npos &&
        failure_text_.find("330") != std::string::npos) {
      LearnSmsc();
    }
    if (reinit_ && consecutive_failures_ <= kModemFailuresBeforeReinit && !Stopping()) {
      std::fputs("Time to test the modem\r\n", stderr);
      reinit_ = false;
      std::string reply;
      if (channel_->Command("ATE0V1", reply) != ModemChannel::Outcome::kOk) {
        reinit_ = true;
        WriteDebugLog(link_, "modem test failed");
      }
    }
    AfterFile();
    return !reinit_;
  }

  bool EndOfPass(bool link_failed) override {
    if (link_failed || !channel_) reinit_ = true;
    if (!reinit_ && !Stopping() && NowSeconds() - health_clock_ > kModemHealthCheckSeconds) {
      health_clock_ = NowSeconds();
      std::string reply;
      if (channel_->Command("ATE0V1", reply) != ModemChannel::Outcome::kOk) reinit_ = true;
    }
    if (handle_ != 0 && sharing_.requested(handle_)) {
      if (NowSeconds() - context_.last_received > config_.mms_mode_switch_timeout) {
        WriteDebugLog(link_, "Releasing modem for other activities");
        reinit_ = true;
      } else {
        WriteDebugLog(link_,
                      "Waiting for SMS receive activity to slow down before releasing modem for "
                      "other activities");
      }
    }
    if (reinit_ || Stopping()) return false;
    Pause(kPassPause);
    PollStorage();
    return !reinit_ && !Stopping();
  }

  void Close() override { CloseModem(); }

 private:
  // ---- Opening -----------------------------------------------------------

  bool OpenDevice() {
    const std::string device = ModemDeviceOfLink(link_);
    if (device.empty()) {
      WriteDebugLog(kOpenRoutine, StringPrintf("Unable to open device %s, no device is configured "
                                               "for it",
                                               link_.c_str()));
      return false;
    }
    bool hammered = false;
    for (;;) {
      if (!OpenPort(device)) return false;
      for (unsigned speed : kModemSpeeds) {
        if (Stopping()) break;
        if (TestModemSpeed(speed)) return true;
      }
      ClosePort();
      WriteDebugLog(kOpenRoutine, "Could not negotation modem speed");
      if (hammered || Stopping() || !HammerNonResponsiveModem(device)) return false;
      hammered = true;
    }
  }

  bool OpenPort(const std::string& device) {
    platform::SerialOpenError error = platform::SerialOpenError::kNone;
    int err = 0;
    std::optional<platform::SerialPort> port = platform::SerialPort::Open(device, &error, &err);
    if (!port) {
      WriteDebugLog(kOpenRoutine,
                    error == platform::SerialOpenError::kBusy
                        ? StringPrintf("Unable to open device %s, this device is already open by "
                                       "another application",
                                       device.c_str())
                        : StringPrintf("Unable to open device %s, error %X", device.c_str(),
                                       static_cast<unsigned>(err)));
      return false;
    }
    port_ = std::move(*port);
    context_.acknowledge = false;
    channel_.emplace(port_, context_, &Gateway().stop);
    return true;
  }

  void ClosePort() {
    channel_.reset();
    port_.Close();
  }

  bool TestModemSpeed(unsigned speed) {
    if (!port_.SetLine(speed)) return false;
    std::string reply;
    const bool ack = context_.acknowledge;
    context_.acknowledge = false;
    if (channel_->Write("\r")) channel_->Receive(reply, kModemReplyMax, 1);
    if (!config_.pin.empty()) {
      if (channel_->Write("AT+CPIN=\"" + config_.pin + "\"\r")) {
        channel_->Receive(reply, kModemReplyMax, 5);
      }
    }
    const ModemChannel::Outcome r = channel_->Command("ATZ", reply, 5);
    context_.acknowledge = ack;
    if (r != ModemChannel::Outcome::kOk) return false;
    WriteDebugLog(kSpeedRoutine, StringPrintf("Initialised modem at %u bps", speed));
    return true;
  }

  // A modem that answers at no speed may be stuck in a data call: escape to
  // command mode between the speeds.
  bool HammerNonResponsiveModem(const std::string& device) {
    WriteDebugLog(kHammerRoutine, "Begin");
    if (!OpenPort(device)) {
      WriteDebugLog(kHammerRoutine, StringPrintf("Unable to access modem at %s", device.c_str()));
      return false;
    }
    static constexpr unsigned kOrder[] = {115200, 0, 115200, 57600, 0, 57600, 38400, 0, 38400,
                                          19200,  0, 19200,  9600,  0, 9600};
    bool found = false;
    for (unsigned speed : kOrder) {
      if (Stopping()) break;
      if (speed == 0) {
        std::string reply;
        if (channel_->Write("+++ATH0\r")) {
          port_.Read(reply, 500, 1000);
        }
        continue;
      }
      if (TestModemSpeed(speed)) {
        found = true;
        break;
      }
    }
    if (found) {
      std::string reply;
      if (channel_->Command("AT+CFUN=1", reply, 10) == ModemChannel::Outcome::kOk) {
        Pause(kFullFunctionPause);
      }
    }
    ClosePort();
    WriteDebugLog(kHammerRoutine, found ? "OK" : "FAILED");
    return found;
  }

  // ---- Initialisation ----------------------------------------------------

  void SendConfigured(const std::vector<std::string>& commands, const char* key) {
    if (!channel_) return;
    for (size_t i = 0; i < commands.size(); ++i) {
      const std::string name = StringPrintf("%s%zu", key, i + 1);
      WriteDebugLog(link_, commands[i]);
      std::string reply;
      switch (channel_->Command(commands[i], reply, 30, kModemCommandReplyMax)) {
        case ModemChannel::Outcome::kNotWritten:
          WriteDebugLog(link_, "Error sending command: " + name);
          break;
        case ModemChannel::Outcome::kNoReply:
          WriteDebugLog(link_, "Error waiting for response to command: " + name);
          break;
        default:
          WriteDebugLog(link_, reply);
      }
    }
  }

  // A step whose failures have texts of their own; "" when the reply came
  // and was OK, else the failure (kNotOk gives not_ok, which may be "").
  using Outcome = ModemChannel::Outcome;

  std::string Initialise() {
    std::string reply;
    if (!config_.pin.empty()) channel_->Command("AT+CPIN=\"" + config_.pin + "\"", reply);
    SendConfigured(config_.pre_init, "CommandPreInit");

    switch (channel_->Command("ATZ", reply)) {
      case Outcome::kNotWritten:
        return "Modem Failure -- Unable to send initialization command to modem";
      case Outcome::kNoReply:
        return "Modem Failure -- Error waiting for initialization response from modem";
      case Outcome::kNotOk:
        return "Modem Failure -- Error initializing modem";
      case Outcome::kOk:
        break;
    }
    switch (channel_->Command("ATE0V1", reply)) {
      case Outcome::kNotWritten:
        return "Modem Failure -- Unable to send initial command to modem";
      case Outcome::kNoReply:
        return "Modem Failure -- Error waiting for initial response from modem";
      case Outcome::kNotOk:
        return "Modem Failure -- Error initializing modem";
      case Outcome::kOk:
        break;
    }
    if (channel_->Command("AT+CFUN?", reply) != Outcome::kNotWritten) {
      const size_t p = FindTextEndNoCase(reply, "+CFUN:");
      if (p != std::string::npos) {
        const std::string_view rest = SkipSpaces(std::string_view(reply).substr(p));
        if (!rest.empty() && rest[0] >= '0' && rest[0] <= '9' && rest[0] != '1' &&
            channel_->Command("AT+CFUN=1", reply) == Outcome::kOk) {
          WriteDebugLog(link_, "modem set for full functionality");
        }
      }
    }
    std::string failure = MessageService();
    if (!failure.empty()) return failure;
    return MessageFormat();
  }

  // Whether the answer to AT+CSMS? holds the service, and "1," sets the
  // acknowledgement flag.
  bool ServiceQueried(const std::string& reply) {
    const size_t p = FindTextEndNoCase(reply, "+CSMS:");
    if (p == std::string::npos) return false;
    if (SkipSpaces(std::string_view(reply).substr(p)).rfind("1,", 0) == 0) {
      context_.acknowledge = true;
    }
    return true;
  }

  std::string MessageService() {
    context_.acknowledge = false;
    std::string reply;
    if (config_.allow_phase2_plus && channel_->Command("AT+CSMS=1", reply) == Outcome::kOk) {
      context_.acknowledge = true;
      return "";
    }
    for (const char* command : {"AT+CSMS=0", "AT+CSMS=128"}) {
      switch (channel_->Command(command, reply)) {
        case Outcome::kNotWritten:
          return "Modem Failure -- Unable to send SMS initialization command to modem";
        case Outcome::kNoReply:
          return "Modem Failure -- Error waiting for SMS initialization response from modem";
        case Outcome::kOk:
          return "";
        case Outcome::kNotOk:
          break;
      }
    }
    if (channel_->Command("AT+CSMS?", reply) == Outcome::kOk && ServiceQueried(reply)) return "";
    WriteDebugLog(link_, "AT+CFUN=1");
    channel_->Command("AT+CFUN=1", reply);
    WriteDebugLog(link_, reply);
    if (IsModemReplyOK(reply)) Pause(kFullFunctionPause);
    if (config_.allow_phase2_plus && channel_->Command("AT+CSMS=1", reply) == Outcome::kOk) {
      context_.acknowledge = true;
      return "";
    }
    if (channel_->Command("AT+CSMS=0", reply) == Outcome::kOk) return "";
    if (channel_->Command("AT+CSMS=128", reply) == Outcome::kOk) return "";
    return "Modem Failure -- Modem does not support SMS";
  }

  std::string MessageFormat() {
    std::string reply;
    text_mode_ = config_.text_mode;
    if (!text_mode_) {
      switch (channel_->Command("AT+CMGF=0", reply)) {
        case Outcome::kNotWritten:
          return "Modem Failure -- Unable to send SMS PDU mode initialization command to modem";
        case Outcome::kNoReply:
          return "Modem Failure -- Error waiting for SMS PDU mode initialization response from "
                 "modem";
        case Outcome::kOk:
          context_.text_mode = false;
          return "";
        case Outcome::kNotOk:
          break;
      }
    }
    switch (channel_->Command("AT+CMGF=1", reply)) {
      case Outcome::kNotWritten:
        return "Modem Failure -- Unable to send SMS text mode initialization command to modem";
      case Outcome::kNoReply:
        return "Modem Failure -- Error waiting for SMS PDU mode initialization response from "
               "modem";
      case Outcome::kOk:
        text_mode_ = true;
        context_.text_mode = true;
        return "";
      case Outcome::kNotOk:
        break;
    }
    if (channel_->Command("AT+CSMS?", reply) == Outcome::kOk && ServiceQueried(reply)) {
      text_mode_ = true;
      context_.text_mode = true;
      return "";
    }
    return "Modem Failure -- modem does not support text or PDU mode for SMS";
  }

  void LoggedCommand(const std::string& command) {
    WriteDebugLog(link_, command);
    std::string reply;
    channel_->Command(command, reply);
    WriteDebugLog(link_, reply);
  }

  void ReceiveSetUp() {
    if (!ReceiveSmsSetting(section_)) return;
    std::string reply;
    LoggedCommand("AT+CPMS?");
    if (config_.direct) {
      restore_command_ = "AT+CNMI=0,0";
      if (channel_->Command("AT+CNMI=2,2,2,1,0", reply) != Outcome::kOk) {
        channel_->Command("AT+CNMI=2,2", reply);
      }
    }
    channel_->Command("AT+CNMI=,,,1", reply);
    channel_->Command("AT+CNMI?", reply);
    WriteDebugLog(link_, "AT+CPMS=?");
    channel_->Command("AT+CPMS=?", reply);
    WriteDebugLog(link_, reply);
    storage_ = ChooseModemStorage(storage_.empty() ? config_.receive_to : storage_, reply);
    if (!storage_.empty() && !IsSafeAtArgument(storage_)) {
      WriteDebugLog(link_, "ReceiveTo is not a storage name: " + storage_);
      storage_.clear();
    }
    if (!storage_.empty()) {
      const std::string s = "\"" + storage_ + "\"";
      if (channel_->Command("AT+CPMS=" + s + "," + s + "," + s, reply) != Outcome::kOk &&
          channel_->Command("AT+CPMS=" + s + "," + s, reply) != Outcome::kOk) {
        channel_->Command("AT+CPMS=" + s, reply);
      }
      LoggedCommand("AT+CPMS?");
    }
    receiving_ = true;
  }

  void Bearer() {
    const std::string access = GatewayIniString(section_, "SMSAccess", "", 50);
    std::string reply;
    if (platform::EqualsNoCase(access, "GPRS")) {
      channel_->Command("AT+CGATT=1", reply);
      LoggedCommand("AT+CGSMS=2");
    } else if (platform::EqualsNoCase(access, "GSM")) {
      LoggedCommand("AT+CGSMS=3");
    }
  }

  // ---- Sending -----------------------------------------------------------

  bool Fail(std::string text) {
    failure_text_ = std::move(text);
    return false;
  }

  bool SendOne(const OutboundMessage& message) {
    const QueuedSms& sms = message.sms;
    const bool binary = message.binary || !sms.udh.empty();
    const std::string user_data = sms.udh + sms.data;
    std::string recipient = sms.recipient;
    CleanPhoneNumber(recipient);
    SendConfigured(config_.pre_send, "CommandPreSend");

    std::string command;
    std::string body;
    if (text_mode_) {
      if (binary) return Fail("ERROR - binary messages not supported for this modem");
      command = "AT+CMGS=\"" + recipient + "\"\r";
      // In the modem's character set; never holding the Ctrl-Z that ends or
      // the ESC that cancels the body.
      body = TextModeBody(user_data, charset_);
    } else {
      SubmitPduRequest request;
      request.recipient = recipient;
      request.smsc = smsc_;
      request.pid = sms.pid;
      request.dcs = sms.dcs;
      request.user_data = user_data;
      request.udh_present = !sms.udh.empty();
      request.flags = sms.flags;
      request.text = !binary;
      request.validity = sms.validity.empty() ? settings_.validity : sms.validity;
      request.exclude_smsc = config_.exclude_smsc;
      SubmitPdu pdu;
      std::string error;
      if (!BuildSubmitPDU(request, pdu, error)) return Fail("ERROR - " + error);
      command = StringPrintf("AT+CMGS=%zu\r", pdu.tpdu_length);
      body = pdu.hex;
    }
    // Nothing but the command and the body goes to the modem until its
    // final result: indications that arrive meanwhile are acknowledged then.
    const ModemChannel::AcknowledgementsHeld held(*channel_);
    WriteDebugLog(link_, "OUT: " + command);
    if (!channel_->Write(command)) return Fail("ERROR - Error communication with modem (1)");
    std::string answer;
    channel_->Receive(answer, kModemReplyMax, 1, true);
    WriteDebugLog(link_, "IN: " + answer);
    WriteDebugLog(link_, "OUT: " + body);
    if (!channel_->Write(body + kCtrlZ)) return Fail("ERROR - Error communication with modem (2)");
    if (channel_->Receive(answer, kModemReplyMax, 120) == 0) {
      return Fail("ERROR - Error waiting for response from modem (2)");
    }
    // The received messages among the answer were handed over; what is left
    // is the modem's answer to the send.
    std::string result = WithoutIndications(answer);
    if (!IsModemReplyOK(result) && result.find("OK") == std::string::npos &&
        result.find("ERROR") == std::string::npos) {
      WriteDebugLog(link_, "IN: " + answer);
      WriteDebugLog(link_, "retrying wait for response");
      // The rest of the answer: with the single-read reader, "+CMGS: <mr>"
      // may have come alone, its "OK" after it.
      std::string rest;
      channel_->Receive(rest, kModemReplyMax, 60);
      answer += rest;
      result = WithoutIndications(answer);
    }
    if (!IsModemReplyOK(result)) return Fail(ModemResponseFailure(result));
    if (sms.flags & kFlagReceiptRequested) {
      RecordModemMessageReference(link_, result, message.file_name, sms.submit_user,
                                  message.sender, recipient);
    }
    WriteDebugLog(link_, SkipWhitespace(result));
    return true;
  }

  // The character set in which the modem takes text-mode bodies (AT+CSCS,
  // as the modem's default or the link's configured commands left it).
  void LearnCharset() {
    WriteDebugLog(link_, "AT+CSCS?");
    std::string reply;
    channel_->Command("AT+CSCS?", reply);
    WriteDebugLog(link_, reply);
    charset_ = ParseCscsCharset(reply);
    WriteDebugLog(link_, "Text mode character set: " + (charset_.empty() ? "IRA" : charset_));
  }

  void LearnSmsc() {
    WriteDebugLog(link_, "AT+CSCA?");
    std::string reply;
    channel_->Command("AT+CSCA?", reply);
    WriteDebugLog(link_, reply);
    const std::string number = ParseCscaNumber(reply);
    if (number.empty()) return;
    smsc_ = number;
    WriteDebugLog(link_, "SMSC = " + smsc_);
    reinit_ = false;
  }

  // ---- Between files -----------------------------------------------------

  void PollStorage() {
    if (!receiving_ || reinit_ || Stopping() || !channel_) return;
    if (!ModemReceiveMessages(*channel_)) {
      reinit_ = true;
      ++consecutive_failures_;
    }
    poll_clock_ = NowSeconds();
  }

  void AfterFile() {
    if (receiving_ && !reinit_ && !Stopping() && NowSeconds() - poll_clock_ > kModemPollSeconds) {
      PollStorage();
    }
    if (handle_ != 0 && sharing_.requested(handle_)) {
      WriteDebugLog(link_, "Releasing modem for other activities");
      reinit_ = true;
    }
  }

  // ---- Closing -----------------------------------------------------------

  void CloseModem() {
    const bool opened = port_.is_open();
    if (opened && !restore_command_.empty()) {
      WriteDebugLog(link_, restore_command_);
      port_.Write(restore_command_ + "\r", 1000, nullptr);
    }
    ClosePort();
    ReleaseModem(opened);
  }

  void ReleaseModem(bool after_open) {
    if (handle_ == 0) return;
    if (after_open) Pause(kReleasePause);
    WriteDebugLog(link_, "Before ModemRelease - " + link_);
    sharing_.release(handle_);
    WriteDebugLog(link_, "After ModemRelease - " + link_);
    handle_ = 0;
    if (after_open) Pause(kReleasePause);
  }

  const LinkSettings settings_;
  const std::string link_;
  const std::string section_;
  const ModemLinkConfig config_;
  const ModemSharing sharing_;
  std::string smsc_;     // may be learnt from the modem
  std::string storage_;  // as adjusted at initialisation
  std::string charset_;  // AT+CSCS of a modem in text mode ("": not named)
  ModemReceiveContext context_;
  platform::SerialPort port_;
  std::optional<ModemChannel> channel_;
  intptr_t handle_ = 0;
  bool reinit_ = false;
  bool receiving_ = false;
  bool text_mode_ = false;
  uint32_t consecutive_failures_ = 0;
  std::string failure_text_;
  std::string restore_command_;
  int64_t health_clock_ = 0;
  int64_t poll_clock_ = 0;
};

}  // namespace

std::vector<std::string> ReadModemCommands(std::string_view section, std::string_view key) {
  std::vector<std::string> out;
  for (unsigned n = 1;; ++n) {
    std::string v = GatewayIniString(section, StringPrintf("%.*s%u", static_cast<int>(key.size()),
                                                           key.data(), n),
                                     "", kModemCommandMax + 1);
    if (v.empty()) break;
    out.push_back(std::move(v));
  }
  return out;
}

ModemLinkConfig ReadModemLinkConfig(std::string_view link_name) {
  const std::string s = LinkNameToSectionName(link_name);
  ModemLinkConfig c;
  c.phone_number = GatewayIniString(s, "PhoneNumber", "", kModemPhoneNumberMax + 1);
  c.pin = GatewayIniString(s, "PIN", "", kModemPinMax + 1);
  if (!c.pin.empty() && !IsSafeAtArgument(c.pin)) {
    WriteDebugLog(std::string(link_name), "PIN is not usable in a command; not sent");
    c.pin.clear();
  }
  c.smsc = GatewayIniString(s, "SMSC", "", kModemSmscMax + 1);
  CleanPhoneNumber(c.smsc);
  c.exclude_smsc = IsTrueSetting(GatewayIniString(s, "ExcludeSMSC", "", 50));
  c.text_mode = IsTrueSetting(GatewayIniString(s, "ModemTextMode", "", 50));
  c.allow_phase2_plus = IsTrueSetting(GatewayIniString(s, "AllowPhase2Plus", "Yes", 50));
  c.delay_after_send_ms = Milliseconds(s, "DelayAfterSend");
  c.delay_after_error_ms = Milliseconds(s, "DelayAfterError");
  c.receive_to = GatewayIniString(s, "ReceiveTo", "", kModemReceiveToMax + 1);
  if (platform::EqualsNoCase(c.receive_to, "Direct")) {
    c.direct = true;
    c.receive_to.clear();
  }
  c.pre_init = ReadModemCommands(s, "CommandPreInit");
  c.post_init = ReadModemCommands(s, "CommandPostInit");
  c.pre_send = ReadModemCommands(s, "CommandPreSend");
  c.post_send = ReadModemCommands(s, "CommandPostSend");
  // 0 stands for the default.
  const long t = GatewayNumberSetting("GORVAN", "MMSModeSwitchTimeout",
                                      NumberReading::Range(0, INT32_MAX), 15);
  c.mms_mode_switch_timeout = t > 0 ? t : 15;
  return c;
}

std::string ModemDeviceOfLink(std::string_view link_name) {
  return platform::ModemDevicePath(link_name, [](std::string_view name) {
    return GatewayIniString(kDevicesSection, name, "", kDevicePathMax + 1);
  });
}

std::string ParseCscaNumber(std::string_view reply) {
  size_t p = FindTextEndNoCase(reply, "+CSCA:");
  if (p == std::string_view::npos) return "";
  while (p < reply.size() && reply[p] == ' ') ++p;
  if (p < reply.size() && reply[p] == '"') ++p;
  if (p >= reply.size() || reply[p] != '+') return "";
  size_t e = p + 1;
  while (e < reply.size() && reply[e] >= '0' && reply[e] <= '9' && e - p <= kMaxAddressDigits) ++e;
  if (e - p <= 5) return "";
  if (e < reply.size() && reply[e] != '"' && reply[e] != ',' && reply[e] != ' ') return "";
  return std::string(reply.substr(p, e - p));
}

std::string ParseCscsCharset(std::string_view reply) {
  size_t p = FindTextEndNoCase(reply, "+CSCS:");
  if (p == std::string_view::npos) return "";
  while (p < reply.size() && reply[p] == ' ') ++p;
  if (p < reply.size() && reply[p] == '"') ++p;
  size_t e = p;
  while (e < reply.size() && e - p < kCharsetNameMax && reply[e] != '"' && reply[e] != ',' &&
         static_cast<unsigned char>(reply[e]) > 0x20) {
    ++e;
  }
  return std::string(reply.substr(p, e - p));
}

std::string ChooseModemStorage(std::string_view wanted, std::string_view cpms_answer) {
  if (!platform::EqualsNoCase(wanted, "ME")) return std::string(wanted);
  if (cpms_answer.find("\"ME\"") != std::string_view::npos) return std::string(wanted);
  if (cpms_answer.find("\"SM\"") != std::string_view::npos) return "SM";
  return "";
}

ModemSharing WspModemSharing() {
  const BoundLibrary* lib = LoadWspLibrary();
  if (!lib) return {};
  const auto allocate = lib->Function<ModemAllocateFn>("ModemAllocate");
  const auto requested = lib->Function<ModemRequestedFn>("ModemRequested");
  const auto release = lib->Function<ModemReleaseFn>("ModemRelease");
  if (!allocate || !requested || !release) return {};
  ModemSharing s;
  // Waited for in slices, so that a stopping gateway is seen between them.
  s.allocate = [allocate](const std::string& modem) -> intptr_t {
    while (!Stopping()) {
      if (void* h = allocate(modem.c_str(), kAllocateSliceMs, nullptr)) {
        return reinterpret_cast<intptr_t>(h);
      }
    }
    return 0;
  };
  s.requested = [requested](intptr_t h) {
    return requested(reinterpret_cast<void*>(h)) != 0;
  };
  s.release = [release](intptr_t h) { release(reinterpret_cast<void*>(h)); };
  return s;
}

std::unique_ptr<LinkSender> CreateModemLinkSender(const LinkSettings& settings,
                                                  ModemSharing sharing) {
  return std::make_unique<ModemLinkSender>(settings, std::move(sharing));
}

std::unique_ptr<LinkSender> CreateModemLinkSender(const LinkSettings& settings) {
  return CreateModemLinkSender(settings, WspModemSharing());
}

void RegisterModemLinks() {
  RegisterLinkSender(LinkKind::kModem,
                     [](const LinkSettings& s) { return CreateModemLinkSender(s); });
}

}  // namespace gw
