// Ring tones: a submission that carries a tone (RTTTL, iMelody or a standard
// MIDI file) as text, as an uploaded file or from a URL. The tone is
// recognised, converted by the outside ring-tone converter where the chosen
// form needs another format, and sent as an MMS with a MIDI part (the
// default), as a binary Smart Messaging SMS to the ring-tone port, as a
// Smart Messaging text SMS ("//SCKL"), or as an iMelody in the user data
// header (EMS). Long tones go in concatenated parts, at most
// MaxRingToneFragmentCount of them.
//
// The first part of this file is shared with the picture messages: reading
// the submitted content, hexadecimal text, file names, the error pages, the
// hand-over of an MMS form and the submission loop of their SMS forms.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/sms_submit.h"
#include "web/submission.h"

namespace gw {

// ---- Shared with picture messages ----

// Longest content read from an uploaded file or a URL.
inline constexpr size_t kMaxSubmittedContentBytes = 16u * 1024 * 1024;
// The smallest bound of content given as a request parameter.
inline constexpr size_t kContentTextMinimum = 8192;
// Longest file name taken from an upload, a URL or a tone's name.
inline constexpr size_t kContentFileNameMax = 260;
// Longest file name written into the TEMP directory (the system's limit).
inline constexpr size_t kTempFileNameMax = 255;
// Default names are counted from 1; the counters live for the process.
inline constexpr size_t kDefaultNameDigits = 3;

// Fetches a URL for the requester (FetchForRequester).
using UrlFetcher = std::function<FetchedUrl(std::string_view url, const Submitter& who)>;

// Content of a submission and the file name it came with.
struct SubmittedContent {
  std::string data;
  std::string file_name;  // empty when none is known
  // The URL named, when it may not be fetched for the requester; the
  // submission is then refused (UrlNotAllowedPage).
  std::string not_allowed_url;
  // The URL named, when it could not be fetched or gave nothing; the
  // submission is then refused (UnfetchedUrlPage): there is nothing to
  // send. fetch_busy: it was not tried, for want of room to wait (the
  // request is told to come back later).
  std::string unfetched_url;
  bool fetch_busy = false;
};

// Reads the content from the first of the three parameters that is given
// with a non-empty value: the text itself (bounded by the request's length
// or kContentTextMinimum, whichever is larger); an uploaded file of the
// TEMP directory, read and deleted (its name from the upload); or a URL
// ("http://" put in front of one without a scheme), fetched for who, whose
// last path component up to a '?' names it. A file or URL that yields
// nothing gives empty data; a URL that may not be fetched for who is also
// kept in not_allowed_url, one that is not fetched otherwise or gives an
// empty body in unfetched_url.
SubmittedContent ReadSubmittedContent(const WebRequest& request, std::string_view text_name,
                                      std::string_view file_name_param, std::string_view url_name,
                                      const UrlFetcher& fetch, const Submitter& who);

// The refusal of a submission whose content URL was not fetched
// (UrlNotAllowedPage or UnableToFetchUrlPage); empty when no URL was named
// or it was fetched.
std::string UnfetchedContentPage(bool browser, const SubmittedContent& content);

// Hexadecimal digits taken in pairs as bytes; other characters between them
// are skipped and an unpaired last digit is dropped.
std::string HexTextToBytes(std::string_view text);
// Bytes as upper-case hexadecimal.
std::string BytesToHex(std::string_view bytes);

// A name taken from a request (at most kContentFileNameMax characters) with
// each of ? * : / \ | made '-', and made safe to use inside the TEMP
// directory.
std::string CleanContentFileName(std::string_view name);
// prefix + "-%03d" of the next value of counter (which starts at 0).
std::string NextDefaultName(std::string_view prefix, std::atomic<unsigned>& counter);

// Writes data into the TEMP directory under name; when that name is in use
// (a concurrent request with the same name), under name with the first free
// number 1 to 100 before its extension. The path written, or nullopt.
std::optional<std::string> WriteTempContentFile(const std::string& name, std::string_view data);

// An error page of these sections: status 400 (200 for a browser), the
// title, the heading, and the detail when not empty.
std::string ContentErrorPage(bool browser, std::string_view title, std::string_view heading,
                             std::string_view detail);

// A section that ends as an MMS submission hands over a new request text
// and the files it wrote into the TEMP directory for it.
struct MmsHandOver {
  std::string request;
  std::vector<std::string> files;  // paths
};
// The start of the MMS request: "GET /?PhoneNumber=" and the recipients,
// percent-encoded and separated by ','.
std::string MmsRequestStart(const Submission& submission);
// "&MMSFILE=" and the name, the sender, validity, reply and receipt items
// and the request's ExtraHttpArgList parameters, every value
// percent-encoded, then " HTTP/1.0" and the empty line.
std::string MmsRequestEnd(const WebRequest& request, const Submission& submission,
                          const SmsSettings& settings, std::string_view file_name);
// Removes the files of a hand-over that is not carried out.
void DiscardMmsHandOver(const MmsHandOver& hand_over);

// What a ring-tone or picture section came to: an answer of its own (an
// error or quota page), an MMS to submit, or the files written (answers
// for the result page).
struct ContentOutcome {
  std::string page;
  std::optional<MmsHandOver> mms;
  std::vector<std::string> answers;
  NotQueued not_queued;
};

// The SMS form of a tone or picture, cut into parts.
struct SmartMessage {
  const char* web_type_word = "";      // the SMSWEB traffic log's request type
  const char* account_type_word = "";  // the account log's kind
  uint8_t pid = 0;
  uint8_t dcs = 0;
  bool binary = true;         // Binary=1, or a text message
  bool unique_names = false;  // every part in a file of its own id, no "SAR-" names
  size_t parts = 1;
  // What the admission checks are told.
  bool admit_binary = true;
  std::string admit_udh;
  std::string admit_data;
  // The UDH and Data of part index (from 0) under the reference.
  std::function<void(uint8_t reference, size_t index, std::string& udh, std::string& data)> part;
};

// Admission for an account (quota, accounting and credit for recipients x
// parts; a refusal answers with the quota page), then per recipient and part
// one queue file with its SMSWEB line, account log line, accounting
// notification and answer line, then the charge for the files written.
ContentOutcome SubmitSmartMessage(const WebRequest& request, const Submission& submission,
                                  const SmsSettings& settings, const SmartMessage& message);

// The largest number of parts of a tone or picture.
size_t MaxFragmentCount();

// ---- Ring tones ----

enum RingToneFormat : int {
  kRingToneUnknown = 0,
  kRingToneRtttl = 1,
  kRingToneIMelody = 2,
  kRingToneMidi = 3,
  kRingToneSmartMessaging = 4,  // hexadecimal text
};

enum class RingToneOut { kMidi, kNokia, kNokiaSckl, kEms, kEmsShort };

// Longest tone name taken from an RTTTL or iMelody text.
inline constexpr size_t kRingToneNameMax = 251;
// Longest head plus tail of an iMelody in the user data header.
inline constexpr size_t kIMelodyFrameMax = 120;
// The Smart Messaging ring-tone port.
inline constexpr uint16_t kRingTonePort = 0x1581;

// The form named by "RingToneOut"; MIDI for anything else.
RingToneOut ParseRingToneOut(std::string_view value);

// The tone's format by its text. A named RTTTL tone names the file (name +
// ".midi"); an iMelody's NAME: does so when file_name is still empty.
RingToneFormat DetectRingToneFormat(std::string_view data, std::string& file_name);

// An iMelody cut for the user data header.
struct IMelodySplit {
  std::string head;               // up to "MELODY:" and its blanks
  std::string melody;             // the notes
  std::string tail;               // from the end of the notes on
  std::string continuation_head;  // the head of the later parts
};
// short_form keeps only "MELODY:" and the notes. The continuation head is
// made only when head and tail fit kIMelodyFrameMax.
IMelodySplit SplitIMelody(std::string_view text, bool short_form);

// An iMelody tone in parts for the user data header.
struct EmsTone {
  std::string error;               // set when the tone does not fit
  std::vector<std::string> texts;  // the iMelody text of each part
  // The UDH of part index (from 0) under the reference: the concatenation
  // element and the user prompt indicator when there are several parts, and
  // the iMelody element with the part's text.
  std::string Udh(uint8_t reference, size_t index) const;
};
EmsTone PlanEmsTone(std::string_view imelody, bool short_form, size_t max_parts);
// The parts of a tone of hex_length hexadecimal characters in binary Smart
// Messaging (128 octets a part), and of a tone text of text_length
// characters in text Smart Messaging (118 characters a part).
size_t NokiaToneParts(size_t hex_length);
size_t ScklToneParts(size_t text_length);

// Runs the converter; false leaves data as it was.
using RingToneConverter = std::function<bool(std::string& data, int from, int to)>;

struct RingToneTools {
  RingToneConverter convert;
  UrlFetcher fetch;
  // The converter and RetrieveURL of the gateway.
  static RingToneTools Gateway();
};

// The ring-tone type section.
ContentOutcome SubmitRingTone(const WebRequest& request, const Submission& submission,
                              const SmsSettings& settings, const RingToneTools& tools);

}  // namespace gw
