// A phone as the process tests play it: the WAP pushes the relay queued for
// a number in the gateway's queue directory (Q), the MMS notification a push
// carries, and the address the phone fetches its message from. Header-only;
// the test links gwcore.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/wsp_values.h"
#include "tests/support/gateway_process.h"

namespace testing_support {

// The MMS PDU a WAP push carries: behind the transaction id, the PDU type
// and the header block.
inline std::string PushedPdu(const std::string& push) {
  if (push.size() < 3 || push[1] != '\x06') return {};
  const uint8_t* p = reinterpret_cast<const uint8_t*>(push.data()) + 2;
  const uint8_t* const end = reinterpret_cast<const uint8_t*>(push.data()) + push.size();
  uint32_t length = 0;
  if (!gw::DecodeUintvar(p, end, length) || length > static_cast<size_t>(end - p)) return {};
  p += length;
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p));
}

// The text of field code in a PDU's header block.
inline std::string MmsTextField(const std::string& pdu, uint8_t code) {
  const std::vector<uint8_t> field = gw::MmsHeaderField(
      std::span(reinterpret_cast<const uint8_t*>(pdu.data()), pdu.size()), code, 4096);
  if (field.size() < 2) return {};
  return std::string(field.begin() + 1, std::find(field.begin() + 1, field.end(), uint8_t{0}));
}

// The WAP pushes and text messages queued in queue_dir for the number,
// segments joined: the push bytes (binary), or the text. A message whose
// segments are not all there yet is left out, as a phone would wait for the
// rest.
inline std::vector<std::string> QueuedForNumber(const std::string& queue_dir,
                                                const std::string& number, bool binary = true) {
  std::map<std::string, std::map<int, std::string>> segmented;  // reference -> parts
  std::map<std::string, size_t> counts;                         // reference -> segments
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(queue_dir, ec)) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() != ".req") continue;
    auto keys = FileKeys(ReadFile(e.path().string()));
    if (keys["PhoneNumber"] != number) continue;
    const std::string data = binary ? HexDecode(keys["Data"]) : keys["Data"];
    if (name.rfind("SAR-", 0) != 0) {
      out.push_back(data);
      continue;
    }
    // SAR-<number>-<reference>-<count>-<segment>.req
    const std::string stem = name.substr(0, name.size() - 4);
    const size_t seq = stem.rfind('-');
    const size_t count = stem.rfind('-', seq - 1);
    const size_t ref = stem.rfind('-', count - 1);
    const std::string reference = stem.substr(ref + 1, count - ref - 1);
    segmented[reference][std::stoi(stem.substr(seq + 1))] = data;
    counts[reference] = std::stoul(stem.substr(count + 1, seq - count - 1));
  }
  for (const auto& [ref, parts] : segmented) {
    if (parts.size() != counts[ref]) continue;
    std::string joined;
    for (const auto& [n, data] : parts) joined += data;
    out.push_back(joined);
  }
  return out;
}

// The MMS PDUs pushed to the number.
inline std::vector<std::string> PushedPdus(const std::string& queue_dir,
                                           const std::string& number) {
  std::vector<std::string> out;
  for (const std::string& push : QueuedForNumber(queue_dir, number)) out.push_back(PushedPdu(push));
  return out;
}

// The content location (the URL a phone fetches) of the first MMS
// notification pushed to the number; empty while none is.
inline std::string FirstNotificationUrl(const std::string& queue_dir, const std::string& number) {
  const std::vector<std::string> pushed = PushedPdus(queue_dir, number);
  return pushed.empty() ? std::string() : MmsTextField(pushed[0], 0x83);
}

}  // namespace testing_support
