// EMS messages: a text with HTML-like tags for bold, italic, underline, size,
// strike-through and colour, and for the predefined sounds and animations,
// turned into one to twenty message segments. Each segment's user data header
// carries the text formatting (0x0A), predefined sound (0x0B) and predefined
// animation (0x0D) elements for its characters and, when there are several
// segments, the concatenation element first.
//
// This file also holds the submission loop of the type sections whose parts
// carry headers of their own (EMS segments, voice mail indications):
// admission, one queue file per recipient and part with its logs and answer
// line, and the charge for the files written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/sms_queue_writer.h"
#include "web/sms_submit.h"
#include "web/submission.h"

namespace gw {

// ---- The submission loop of messages with headers of their own ----

// A message cut into the files each recipient gets.
struct QueuedMessage {
  struct Part {
    std::string elements;  // header elements, hexadecimal, without the length octet
    std::string data;      // hexadecimal
  };
  QueueKeyOrder order = QueueKeyOrder::kParts;
  const char* web_type_word = "";      // the SMSWEB traffic log's request type
  const char* account_type_word = "";  // the account log's kind
  uint8_t pid = 0;
  uint8_t dcs = 0;
  std::vector<Part> parts;
  // What the admission checks are told.
  bool admit_binary = false;
  std::string admit_udh;
  std::string admit_data;

  // The UDH of part index (from 0): the length octet and the elements, with
  // the concatenation element under reference first when there are several
  // parts; "00" for a lone part without elements.
  std::string PartUdh(uint8_t reference, size_t index) const;
};

// Admission for an account (quota, accounting, credit for recipients x
// parts), then per recipient and part one binary queue file (a single-part
// file, or a "SAR-" part file when there are several parts) with its SMSWEB
// line, account log line, accounting notification and answer line, then the
// charge for the files written.
SubmitOutcome SubmitQueuedMessage(const WebRequest& request, const Submission& submission,
                                  const SmsSettings& settings, const QueuedMessage& message);

// ---- EMS ----

inline constexpr size_t kEmsSegmentsMax = 20;
inline constexpr size_t kEmsTextMax = 8191;
// Hexadecimal characters of header elements, concatenation element and data
// that one segment may hold.
inline constexpr size_t kEmsSegmentHex = 268;
// Longest UCS-2 data of a segment, in hexadecimal characters.
inline constexpr size_t kEmsUcs2DataMax = 4095;

struct EmsSegment {
  std::string text;    // 7-bit: the characters as UTF-8; UCS-2: "%04X" per unit
  std::string header;  // the EMS elements, hexadecimal, without the length octet
};

struct EmsMessage {
  bool ucs2 = false;
  std::vector<EmsSegment> segments;  // 1 to kEmsSegmentsMax
};

// Parses a tagged UTF-8 text. UCS-2 when the text needs it. Positions in the
// elements count characters (UCS-2: units) of the segment. A segment is full
// when its elements, its data and a concatenation element would pass
// kEmsSegmentHex; text beyond the twentieth segment is dropped. Unknown tags
// are removed; unknown colour, sound and animation names are ignored.
EmsMessage ParseEmsText(std::string_view text);

// The segments as queue-file parts: 7-bit text converted to septets and
// packed behind the whole header; dcs 0x08 for UCS-2, else the one given.
QueuedMessage PlanEmsMessage(const EmsMessage& ems, std::string_view text, uint8_t pid,
                             uint8_t dcs);

// The EMS type section: reads "EMSText" (converted from the request's
// character set), parses and queues it.
SubmitOutcome SubmitEmsMessage(const WebRequest& request, const Submission& submission,
                               const SmsSettings& settings);

}  // namespace gw
