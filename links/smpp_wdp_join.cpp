#include "links/smpp_wdp_join.h"

#include <cstdio>

#include "core/gsm7.h"
#include "core/quota.h"
#include "core/strings.h"
#include "core/traffic_log.h"
#include "platform/os/dir_list.h"

namespace gw {
namespace {

bool ParseNumber(std::string_view text, int base, uint32_t& out) {
  if (text.empty() || text.size() > 8) return false;
  uint32_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    v = v * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
  }
  out = v;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<uint8_t> HexOctets(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

std::optional<SarSegmentName> ParseSarSegmentName(std::string_view file_name) {
  if (file_name.size() < 4 || !platform::EqualsNoCase(file_name.substr(0, 4), "SAR-")) {
    return std::nullopt;
  }
  std::string_view rest = file_name;
  const size_t dot = rest.find_last_of('.');
  if (dot != std::string_view::npos) rest = rest.substr(0, dot);
  std::string_view fields[3];
  for (int i = 2; i >= 0; --i) {
    const size_t dash = rest.find_last_of('-');
    if (dash == std::string_view::npos || dash < 4) return std::nullopt;
    fields[i] = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
  }
  SarSegmentName n;
  n.prefix = std::string(rest);
  if (!ParseNumber(fields[0], 16, n.reference) || !ParseNumber(fields[1], 10, n.count) ||
      !ParseNumber(fields[2], 10, n.number) || n.count == 0 || n.number == 0 ||
      n.number > n.count || n.count > 255) {
    return std::nullopt;
  }
  return n;
}

std::string SarSiblingName(const SarSegmentName& name, uint32_t i) {
  return StringPrintf("%s-%X-%u-%u.req", name.prefix.c_str(), name.reference, name.count, i);
}

std::string UdhWithoutConcatenation(std::string_view udh_hex) {
  const std::vector<uint8_t> octets = HexOctets(udh_hex);
  if (octets.empty()) return "";
  size_t length = octets[0];
  if (length > kJoinedUdhOctetsMax) length = kJoinedUdhOctetsMax;
  if (length > octets.size() - 1) length = octets.size() - 1;
  std::vector<uint8_t> kept;
  size_t pos = 1;
  const size_t end = 1 + length;
  while (pos + 2 <= end) {
    const uint8_t id = octets[pos];
    const size_t len = octets[pos + 1];
    if (pos + 2 + len > end) break;  // an element cut short ends the header
    if (id != 0x00 && id != 0x08) {
      kept.insert(kept.end(), octets.begin() + static_cast<long>(pos),
                  octets.begin() + static_cast<long>(pos + 2 + len));
    }
    pos += 2 + len;
  }
  if (kept.empty()) return "";
  std::string out = StringPrintf("%02X", static_cast<unsigned>(kept.size()));
  for (uint8_t o : kept) out += StringPrintf("%02X", static_cast<unsigned>(o));
  return out;
}

std::optional<JoinedMessage> JoinSarSegments(const std::string& directory,
                                             const SarSegmentName& name, const QueuedSms& sms,
                                             bool binary, size_t max_data) {
  std::fprintf(stderr, "Debug:  segCount=%u, segNum=%u\r\n", name.count, name.number);
  JoinedMessage joined;
  std::vector<QueuedSms> parts(name.count);
  for (uint32_t i = 1; i <= name.count; ++i) {
    if (i == name.number) {
      parts[i - 1] = sms;
      continue;
    }
    std::string sibling = SarSiblingName(name, i);
    std::fprintf(stderr, "tempFilename=%s\r\n", (directory + sibling).c_str());
    // The name's case as it is on disk (the reference's hex digits may differ).
    if (auto found = platform::FindNameNoCase(directory, sibling)) sibling = *found;
    std::optional<platform::ShareFile> file = platform::ShareFile::OpenClaim(directory + sibling);
    if (!file) return std::nullopt;  // the claimed siblings close with joined
    if (ReadQueueFile(*file, parts[i - 1]) != QueueFileStatus::kOk) return std::nullopt;
    joined.siblings.push_back({sibling, std::move(*file)});
  }
  joined.udh = UdhWithoutConcatenation(sms.udh);
  const bool gsm_text = IsGsmAlphabetDcs(sms.dcs) && joined.udh.empty();
  for (const QueuedSms& part : parts) {
    if (gsm_text) {
      const size_t udh_octets = part.udh.size() / 2;
      std::string text;
      UnpackHexSeptetsToUtf8(part.data, text, udh_octets, kDataMax);
      joined.data += text;
    } else {
      joined.data += part.data;
    }
  }
  if (joined.data.size() > max_data) joined.data.resize(max_data);
  joined.binary = gsm_text ? false : (binary || !joined.udh.empty());
  return joined;
}

void SettleJoinedSegments(JoinedMessage& joined, std::string_view link, const QueuedSms& sms,
                          std::string_view sender) {
  const std::string link_name(link);
  for (JoinedMessage::Sibling& s : joined.siblings) {
    // Emptied first: should the delete fail, the next claim finds an empty
    // file and removes it unsent.
    s.file.Truncate(0);
    if (!s.file.DeleteAndClose()) s.file.Close();
    AddConnectionDayCount(link, 1);
    MessageDetails details;
    details.submit_user = sms.submit_user;
    details.sender = sender;
    WriteSmsOutLog(s.name, sms.submitted_by, sms.recipient,
                   StringPrintf("OK -- %s", link_name.c_str()), details);
  }
  joined.siblings.clear();
}

}  // namespace gw
