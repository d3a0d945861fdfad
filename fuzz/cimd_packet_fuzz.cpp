// Feeds outside bytes to the CIMD2 library: the stream cut into frames, each
// frame parsed and answered as a request from the SMSC (deliver message,
// status report, alive), the text parameters decoded; and, read as text, the
// UDH and data of a submit.
#include "platform/trevane/cimd_packet.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/trevane/cimd_message.h"
#include "platform/trevane/cimd_session.h"
#include "platform/trevane/cimd_text.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

int Receive(const char* link, const char* sender, const char* recipient, int pid, int dcs,
            const char* udh, const char* message, int binary) {
  Check(link && sender && recipient && udh && message);
  Check(pid >= 0 && pid <= 255 && dcs >= 0 && dcs <= 255 && (binary == 0 || binary == 1));
  return 1;
}

bool Lookup(std::string_view key, std::string& id, std::string& sender, std::string& recipient) {
  if (key.size() % 2) return false;
  id = "0000ABCD";
  sender = "S";
  recipient = "R";
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  trevane::FrameReader reader;
  // In two pieces, as reads from a socket come.
  reader.Append(bytes.substr(0, size / 2));
  for (int round = 0; round < 2; ++round) {
    while (std::optional<std::string> frame = reader.Next()) {
      Check(frame->size() <= trevane::kMaxPacketBytes);
      trevane::Packet p;
      const trevane::ParseResult r = trevane::ParsePacket(*frame, p);
      Check(p.params.size() <= trevane::kMaxParameters);
      if (std::optional<std::string> answer =
              trevane::AnswerRequest("CIMD - Fuzz", p, r, &Lookup, &Receive)) {
        trevane::Packet back;
        Check(trevane::ParsePacket(*answer, back) == trevane::ParseResult::kOk);
      }
      for (const trevane::Parameter& param : p.params) trevane::CimdTextToUtf8(param.value);
    }
    Check(reader.buffered() <= trevane::kMaxPacketBytes);
    reader.Append(bytes.substr(size / 2));
  }

  // The same bytes as the text fields of a submit.
  const size_t third = size / 3;
  trevane::SubmitRequest m;
  m.sender = bytes.substr(0, third);
  m.recipient = "4471111";
  m.udh_hex = bytes.substr(third, third);
  m.data = bytes.substr(2 * third);
  m.dcs = size ? data[0] : 0;
  m.binary = size > 1 && (data[1] & 1);
  m.flags = size > 2 ? data[2] : 0;
  std::vector<trevane::Parameter> params;
  std::string why;
  if (trevane::BuildSubmitParams(m, params, why)) {
    const std::string built = trevane::BuildPacket(trevane::kSubmit, 1, params);
    trevane::Packet back;
    Check(trevane::ParsePacket(built, back) == trevane::ParseResult::kOk);
    Check(back.params.size() == params.size());
  }
  return 0;
}
