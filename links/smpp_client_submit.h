// Messages that client applications submit to the gateway's SMPP server
// (links/smpp_server.h): the SMPP library decodes each submit_sm or data_sm
// and calls SMPPServerReceiveMessageCallback on the session's thread. A
// message that does not fit one SMS is cut into concatenated segments; each
// message or segment is checked against the account's limits, logged,
// charged and written as a queue file for the outbound links.
#pragma once

#include <cstddef>

namespace gw {

// Command statuses the submission is answered with besides 0 and the
// accounting service's own codes.
inline constexpr int kSmppStatusInvalidLength = 0x01;  // more parts than a header can number
inline constexpr int kSmppStatusSystemError = 0x08;    // the queue file could not be written
inline constexpr int kSmppStatusInvalidDestination = 0x0B;  // no number a link could send to
inline constexpr int kSmppStatusOverQuota = 0x58;
inline constexpr int kSmppStatusSubmitFailed = 0x45;  // the header leaves no room for data
// Longest sender kept.
inline constexpr size_t kSmppClientSenderMax = 50;

// The server receive callback of the SMPP library: peer address, account
// (system_id of the session, or ""), sender, recipient, protocol_id,
// data_coding, UDH (hexadecimal), message (UTF-8 text, or hexadecimal data
// when binary), message flags, binary flag, receipted message id, the buffer
// (OSKELT_MESSAGE_ID_SIZE) for the message id to answer with, and the extra
// parameters. Clears the message id, then queues the message, cut into
// segments when a binary message has more than 140 octets of header and data
// together, or a text more than 160 GSM septets. 0 or the command status to
// answer with; on success the message id is the name of the first queue file
// written, without its extension.
int SMPPServerReceiveMessageCallback(const char* peer, const char* account, const char* sender,
                                     const char* recipient, int protocol_id, int data_coding,
                                     const char* udh, const char* message, int flags, int binary,
                                     const char* receipted_message_id, char* message_id_out,
                                     const char* extra);

// Queues one message or segment, with the same arguments. A destination
// without a digit is refused (0x0B) before anything is checked, logged or
// charged, unless it names a local account. With an account:
// refused (0x58, or the accounting service's code) when it is over its quota
// or credit or the accounting service denies it; the sender becomes the first
// entry of the account's ForcedSenderAddress list when it is not in the list;
// the submission is charged once written, and the account's pacing interval
// is waited out before the answer. A message whose header carries a
// concatenation element with a count and a part number goes into a "SAR-"
// segment file. The message id is written only when the buffer is still
// empty.
int QueueMessageFromSMPPClient(const char* peer, const char* account, const char* sender,
                               const char* recipient, int protocol_id, int data_coding,
                               const char* udh, const char* message, int flags, int binary,
                               const char* receipted_message_id, char* message_id_out,
                               const char* extra);

}  // namespace gw
