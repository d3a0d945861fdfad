#include "smpp/submit.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/os/clock.h"
#include "platform/sulmo/sulmo_api.h"
#include "smpp/async_submit.h"
#include "smpp/library.h"
#include "smpp/session.h"

namespace oskelt {
namespace {

constexpr const char* kSubmitName = "SMPPSubmitMessage";

std::string WithoutPlus(std::string_view address) {
  if (!address.empty() && address.front() == '+') address.remove_prefix(1);
  return std::string(address);
}

}  // namespace

int SubmitMessage(int socket, void* ssl, const SubmitArgs& args, char* message_id_buffer,
                  std::string_view message_id) {
  const SubmitSettings& settings = SubmitSettingsFor(args.link);
  const int timeout = CommandTimeout(args.link);
  Yield(socket, ssl, args.link, 0, nullptr);

  thread_local std::vector<uint8_t> out;
  PduWriter w(out);
  SubmitInfo info;
  BuildSubmitPdu(args, settings, NextSequenceNumber(), w, info);
  const std::span<const uint8_t> pdu = w.Finish();
  DumpSmppPdu(true, socket, pdu);
  if (SendSmppPdu(socket, ssl, pdu) != pdu.size()) {
    WriteSmppDebugLog(kSubmitName, "Error sending data during SMPPSubmitMessage");
    return OSKELT_SEND_FAILED;
  }
  const PduHeader request = ReadHeader(pdu);
  ReceiveBuffer buf;
  WaitArgs a;
  a.socket = socket;
  a.ssl = ssl;
  a.link = args.link;
  a.request = &request;
  a.seconds = timeout;
  a.mode = WaitMode::kClient;
  if (!WaitForResponseSMPP(a, buf)) {
    WriteSmppDebugLog(kSubmitName, "SMPP response failed");
    return OSKELT_NO_RESPONSE;
  }
  WriteSmppDebugLog(kSubmitName, "Got an SMPP response");
  DumpSmppPdu(false, socket, buf.pdu());
  const PduHeader h = ReadHeader(buf.pdu());
  const std::string_view smsc_id = ResponseMessageId(buf.pdu());
  if (info.registered_delivery != 0 && h.command_status == 0 && !args.link.empty() &&
      !message_id.empty() && !smsc_id.empty() && TrackSmppReceipts()) {
    const std::string link(args.link), key(smsc_id), id(message_id), user(info.local_user);
    SMSCMessageIdAdd(link.c_str(), key.c_str(), id.c_str(), user.c_str(),
                     WithoutPlus(args.sender).c_str(), WithoutPlus(args.recipient).c_str());
  }
  if (message_id_buffer) {
    std::memset(message_id_buffer, 0, OSKELT_MESSAGE_ID_SIZE);
    if (h.command_status == 0) {
      size_t n =
          smsc_id.size() < OSKELT_MESSAGE_ID_SIZE - 1 ? smsc_id.size() : OSKELT_MESSAGE_ID_SIZE - 1;
      std::memcpy(message_id_buffer, smsc_id.data(), n);
    }
  }
  return static_cast<int>(h.command_status);
}

void SubmitMessageAsync(int socket, void* ssl, const SubmitArgs& args, SmppAsyncSubmit& record) {
  const uint32_t sequence = NextSequenceNumber();
  Yield(socket, ssl, args.link, 0, nullptr);
  const SubmitSettings& settings = SubmitSettingsFor(args.link);
  thread_local std::vector<uint8_t> out;
  PduWriter w(out);
  SubmitInfo info;
  BuildSubmitPdu(args, settings, sequence, w, info);
  const std::span<const uint8_t> pdu = w.Finish();
  record.sequence = sequence;
  record.store_id = info.registered_delivery;
  record.send_time = static_cast<uint32_t>(platform::UnixSeconds(platform::Now()));
  record.socket = socket;
  DumpSmppPdu(true, socket, pdu);
  if (SendSmppPdu(socket, ssl, pdu) != pdu.size()) {
    WriteSmppDebugLog(kSubmitName, "Error sending data during SMPPSubmitMessage");
    record.result = OSKELT_SEND_FAILED;
    MarkDone(record);
    return;
  }
  AddPendingAsyncSubmit(&record);
}

}  // namespace oskelt
