#include "smpp/error_text.h"

#include <cstdio>

namespace oskelt {
namespace {

struct ErrorText {
  int code;
  const char* text;
};

constexpr ErrorText kTexts[] = {
    {0, "Ok"},
    {0x01, "ERROR: Message Length is invalid"},
    {0x02, "ERROR: Command Length is invalid"},
    {0x03, "ERROR: Invalid Command ID"},
    {0x04, "ERROR: Incorrect BIND Status for given command"},
    {0x05, "ERROR: ESME Already in Bound State"},
    {0x06, "ERROR: Invalid Priority Flag"},
    {0x07, "ERROR: Invalid Registered Delivery Flag"},
    {0x08, "ERROR: System Error"},
    {0x0A, "ERROR: Invalid Source Address"},
    {0x0B, "ERROR: Invalid Dest Addr"},
    {0x0C, "ERROR: Message ID is invalid"},
    {0x0D, "ERROR: Bind Failed"},
    {0x0E, "ERROR: Invalid Password"},
    {0x0F, "ERROR: Invalid username/system id"},
    {0x11, "ERROR: Cancel SM Failed"},
    {0x12, "ERROR: Reserved 0x12"},
    {0x13, "ERROR: Replace SM Failed"},
    {0x14, "ERROR: Message Queue Full"},
    {0x15, "ERROR: Invalid Service Type"},
    {0x33, "ERROR: Invalid number of destinations"},
    {0x34, "ERROR: Invalid Distribution List name"},
    {0x40, "ERROR: Destination flag is invalid (submit_multi)"},
    {0x42, "ERROR: Invalid 'submit with replace' request"},
    {0x43, "ERROR: Invalid esm_class field data"},
    {0x44, "ERROR: Cannot Submit to Distribution List"},
    {0x45, "ERROR: submit_sm or submit_multi failed"},
    {0x48, "ERROR: Invalid Source address TON"},
    {0x49, "ERROR: Invalid Source address NPI"},
    {0x50, "ERROR: Invalid Destination address TON"},
    {0x51, "ERROR: Invalid Destination address NPI"},
    {0x53, "ERROR: Invalid system_type field"},
    {0x54, "ERROR: Invalid replace_if_present flag"},
    {0x55, "ERROR: Invalid number of messages"},
    {0x58, "ERROR: Throttling error (ESME has exceeded allowed message limits)"},
    {0x61, "ERROR: Invalid Scheduled Delivery Time"},
    {0x62, "ERROR: Invalid message validity period (Expiry time)"},
    {0x63, "ERROR: Predefined Message Invalid or Not Found"},
    {0x64, "ERROR: ESME Receiver Temporary App Error Code"},
    {0x65, "ERROR: ESME Receiver Permanent App Error Code"},
    {0x66, "ERROR: ESME Receiver Reject Message Error Code"},
    {0x67, "ERROR: query_sm request failed"},
    {0xC0, "ERROR: Error in the optional part of the PDU Body."},
    {0xC1, "ERROR: Optional Parameter not allowed"},
    {0xC2, "ERROR: Invalid Parameter Length."},
    {0xC3, "ERROR: Expected Optional Parameter missing"},
    {0xC4, "ERROR: Invalid Optional Parameter Value"},
    {0xFE, "ERROR: Delivery Failure (used for data_sm_resp)"},
    {-1, "ERROR: Unable to connect to server"},
    {-2, "ERROR: TCP/IP Error sending data to server"},
    {-3, "ERROR: Timeout waiting for response from server or lost connection"},
};

}  // namespace

const char* ErrorTextFor(int code) {
  for (const ErrorText& t : kTexts) {
    if (t.code == code) return t.text;
  }
  // Each thread formats into its own buffer, so a text stays valid until the
  // same thread asks for another unknown code.
  thread_local char unknown[32];
  std::snprintf(unknown, sizeof unknown, "Unknown Error %08X", static_cast<unsigned>(code));
  return unknown;
}

}  // namespace oskelt
