// Inbound mail comes from any mail client by way of the SMTP server: the
// reader of its header block, the mailbox and forward copies, the
// Content-Type reader and the step that decodes its body parts into files
// must take any bytes, and no part file may land outside the part directory.
// The input is a whole inbound mail file.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/relay_fuzz_dir.h"
#include "platform/os/dir_list.h"
#include "relay/external/mail_in.h"
#include "relay/external/mail_parts.h"

namespace {

const gw::fuzz::RelayFuzzDir& Dir() {
  return gw::fuzz::RelayFuzzDir::Get(
      "[PLENKO]\r\nDomainName=relay.test\r\nHostName=mms.relay.test\r\n");
}

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const gw::fuzz::RelayFuzzDir& dir = Dir();
  const std::string text(reinterpret_cast<const char*>(data), size);
  gw::InboundMail mail = gw::ReadInboundMailHeader(text);
  (void)gw::MailboxCopyHeader(text, "bob");
  (void)gw::RemoteForwardText(text, mail.remote);
  const std::string_view first_line = std::string_view(text).substr(0, text.find('\n'));
  (void)gw::ParseMailContentType(first_line);
  (void)gw::MailHeaderParameter(first_line, "boundary");

  const std::string in_dir = dir.path() + "PLENKOIN/";
  const std::string decode_dir = in_dir + gw::kMailDecodeDirectory + "/";
  platform::EnsureDirectory(in_dir);
  platform::EnsureDirectory(decode_dir);
  const std::string path = in_dir + "0000ABCD.RFC";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Check(fd >= 0);
  const gw::MailPartsResult result = gw::WriteMailParts(fd, "0000ABCD.RFC", decode_dir, mail);
  ::close(fd);
  for (const gw::MailPart& part : result.parts) {
    Check(part.file.find('/') == std::string::npos && part.file != "." && part.file != "..");
    Check(part.path == result.part_directory + part.file);
  }
  (void)gw::BuildAutoSmil(result.parts);
  dir.Clear();
  return 0;
}
