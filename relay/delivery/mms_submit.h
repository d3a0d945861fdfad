// MMS submission on the relay's web port: an m-send-req or m-forward-req
// posted by a phone (MM1) or an application provider (MM1 or EAIF), and the
// m-read-rec-ind a phone sends when it has read a message.
//
// The road authenticates the sender (mm1_auth.h), refuses what the relay does
// not support (address hiding from version 1.2 on, reply charging), rebuilds
// a forwarded message from the stored original, collects the recipients
// (from the PDU, and for providers from the EAIF recipient headers), routes
// them, applies quota, pre-authorisation, size limit and blocked content,
// names the message and hands it to DeliverMMSMessage. Phones get a binary
// m-send-conf (or m-forward-conf); providers on the "eaif/" path get an HTTP
// status with EAIF headers instead. Log lines go under
// "ThreadProcessConnection".
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "relay/delivery/deliver_message.h"
#include "relay/delivery/mm1_auth.h"
#include "relay/delivery/relay_connection.h"

namespace gw {

// Header names of the EAIF interface.
inline constexpr const char* kEaifRecipientHeader = "X-NOKIA-MMSC-To:";
inline constexpr const char* kEaifSenderHeader = "X-NOKIA-MMSC-From:";
inline constexpr const char* kEaifMessageIdHeader = "X-NOKIA-MMSC-Message-Id:";
inline constexpr const char* kEaifVersionHeader = "X-NOKIA-MMSC-Version:";
inline constexpr const char* kEaifVersion = "2.0";

// Longest sender address taken from a request.
inline constexpr size_t kSubmitSenderMax = 100;
// Longest EAIF sender header value read.
inline constexpr size_t kEaifSenderValueMax = 1024;
// Longest address tested for validity.
inline constexpr size_t kRecipientAddressMax = 499;
// A forward adds no Previously-Sent-By header once the message holds this
// many.
inline constexpr unsigned kMaxPreviouslySentBy = 100;

// Serves an m-send-req (forward false) or m-forward-req (forward true) whose
// normalised MMS version is version.
void ProcessMmsSubmission(RelayRequest& request, uint8_t version, bool forward);

// Judges the sender of an MM1 submission or forward by the request's head,
// before its body is read back from disk: request.text holds what of the
// request memory keeps (its header block and the first bytes of its body),
// request.peer and request.connection are set. A log-in whose turn has not
// come (the delay of its client's refused log-ins runs) waits with again in
// request.put_off; in its turn the sender is authenticated, and a name with
// a password that does not fit gets its m-send-conf (m-forward-conf) put off
// in request.put_off as when the whole request was served, the status
// "sending address unresolved" whatever its body holds. True when answered
// so. False when the whole request is to be read back and served, with
// request.judged_sender set to hand on to it (no sender is authenticated
// twice); unset when its first bytes hold no m-send-req or m-forward-req.
bool JudgeMmsSubmissionByHead(RelayRequest& request);

// Serves an m-read-rec-ind: delivers it as a read report to the message's
// sender when the sender authenticates; always answered with the empty MMS
// answer.
void ProcessMmsReadReport(RelayRequest& request, uint8_t version);

// What takes an accepted submission or read report: DeliverMMSMessage unless
// another deliverer is installed (a program that hands messages elsewhere,
// and tests). Returns non-zero when the message was accepted; error gets the
// reason of a refusal.
using MmsDeliverer = std::function<int(MmsDelivery& delivery, std::string& error)>;
void SetMmsDeliverer(MmsDeliverer deliverer);

// ---- Steps of the road, for the road and its tests ----

// The recipients of the PDU's To, Cc and Bcc fields (up to its Content-Type)
// as "TO: ", "CC: " and "BCC: " entries, appended while list holds fewer
// than kMaxMmsRecipients. With eaif_recipients, To and Cc become display-only
// "D-TO: " and "D-CC: " entries and Bcc is dropped.
void CollectPduRecipients(std::span<const uint8_t> pdu, bool eaif_recipients,
                          std::vector<std::string>& list);

// Removes the entries whose address is not valid: an e-mail address with
// exactly one at sign, or a phone number ('+' and digits) no longer than
// phone_number_max_length (0: any length). Display-only entries stay.
void RemoveInvalidRecipients(std::vector<std::string>& list, long phone_number_max_length);

// The sender rule for providers: a sender that is neither an e-mail address
// nor a phone number is emptied; the account's sender address replaces it
// when the account forbids overriding it, or fills it when it is empty.
void ApplyVaspSenderRule(const MmsSenderAuth& auth, std::string& sender);

// The m-send-req that a forward becomes: the forward request's transaction
// id, version, From (insert-address token) and recipients, the stored
// message's class, priority, subject and previously-sent headers, a new
// Previously-Sent-By/-Date pair for its sender (fewer than 100 there
// already), and the stored message's content. now is the time in seconds
// since 1970. Returns 0 with the PDU, or the refusal status with text.
uint8_t BuildForwardedSendReq(std::span<const uint8_t> forward_req,
                              std::span<const uint8_t> retrieved, uint8_t version, uint32_t now,
                              std::vector<uint8_t>& pdu, std::string& text);

}  // namespace gw
