// Route recipients leave the relay as an entry of the outbound queue
// (VASPQ, or [PLENKO] VASPQDir): two files named by the message number,
//   XXXXXXXX.MMS   a binary MMS header block for the message type, and for
//                  ordinary messages the body of the submitted PDU
//   XXXXXXXX.INI   [Routing] MessageID, SenderAddress;
//                  [Recipients] Recip1, Recip2, ... = "<address>/TYPE=VASP:<routes>"
// which the outbound queue workers send by the route's protocol. Delivery and
// read reports for such recipients travel the same way (as m-delivery-ind and
// m-read-orig-ind).
//
// Both files are written whole and published under their names, the .INI
// first: a worker that finds the .MMS finds its companion complete. An entry
// of the same number is replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/share_file.h"
#include "relay/delivery/deliver_message.h"

namespace gw {

inline constexpr const char* kVaspQueueDirectory = "VASPQ";
// Longest [PLENKO] VASPQDir taken.
inline constexpr size_t kVaspQueueDirMax = 259;
// Longest recipient address of a [Recipients] key, and of a read report's
// Message-ID text.
inline constexpr size_t kVaspRecipientMax = 511;
inline constexpr size_t kVaspMessageIdMax = 1023;

// Writes content into a new file of directory and publishes it whole under
// path (a name in that directory), replacing a file of that name that nobody
// holds; file and name are on stable storage when it returns true. False
// (errno set, no file left under path) on failure.
bool PublishQueueFile(const std::string& directory, const std::string& path,
                      std::string_view content);

// [PLENKO] VASPQDir (a relative one under the program directory), else
// VASPQ in the program directory; created when missing; ends in '/'.
std::string GetVASPQueueDir();

// Every byte below 32 becomes a blank, in place.
void ControlCharsToBlanks(std::string& text);

// The sender as the queue entry names it: the sender, else the account;
// "/TYPE=PLMN" added when it holds neither '@' nor "/TYPE=".
std::string VaspSenderText(const MmsDelivery& delivery);

// A recipient address as the To and Cc fields carry it: "/TYPE=WAPP..."
// becomes "/TYPE=PLMN"; "/TYPE=VASP..." is removed from an address with '@'
// and becomes "/TYPE=PLMN" otherwise (suffixes found without regard to case).
std::string VaspFieldAddress(std::string_view address);

// The message's id: its store path, "@" and the relay's name
// (StoreMessageId).
std::string VaspStorePathId(const MmsDelivery& delivery);

// The .MMS header block for the message's type (ordinary message, delivery
// report or read report).
std::vector<uint8_t> BuildVaspQueueHeader(const MmsDelivery& delivery);

// The route recipients of the entry: the address (after its prefix) of every
// entry that is not listed only and holds "/TYPE=VASP" (any case).
std::vector<std::string> VaspQueueRecipients(const MmsDelivery& delivery);

// The .INI text.
std::string BuildVaspQueueIni(const MmsDelivery& delivery,
                              const std::vector<std::string>& recipients);

// Publishes the .INI and then the .MMS (header block and, for an ordinary
// message, the body) in GetVASPQueueDir; false (nothing left behind) when
// either cannot be written.
bool WriteVaspQueueEntry(const MmsDelivery& delivery, const std::vector<std::string>& recipients);

// The charge of one route recipient: nothing for no account or an
// "internalsys-" one; an "SMS:" account as any of its deliveries; any other
// one message counted and an "MMSSend" ("MMSDeliveryReport" for delivery
// reports) accounting request naming the routes.
void VaspHandOffCharge(const MmsDelivery& delivery, std::string_view recipient,
                       std::string_view path_field);

// The route step of DeliverMMSMessage: writes the queue entry, then logs and
// charges each route recipient. When the entry cannot be written nothing is
// logged or charged and delivery.store_failed is set.
void HandOffToVaspQueue(MmsDelivery& delivery);

// The class steps of DeliverMMSMessage that live beside this one: SMS and
// WAP-push recipients, delivery and read reports, the route queue and mail.
// The relay installs them at start-up with SetDeliveryClassHandlers.
DeliveryClassHandlers MakeDeliveryClassHandlers();

}  // namespace gw
