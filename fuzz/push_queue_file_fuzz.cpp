// The PPG push (OUTPPGQ *.REQ) and IP notification (IPNOTIFY *.IPN) queue
// files are written by the delivery code but sit on disk where anything may
// change them: their readers, the hexadecimal push data, the PAP documents
// built from a request and the status look-up of the message an entry names
// must take any bytes. The input is the file; it lives in memory only.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/relay_fuzz_dir.h"
#include "relay/delivery/ip_notify.h"
#include "relay/delivery/ppg_push.h"

namespace {

const gw::fuzz::RelayFuzzDir& Dir() {
  return gw::fuzz::RelayFuzzDir::Get("[PLENKO]\r\nHostName=relay.example\r\n");
}

void Check(bool ok) {
  if (!ok) abort();
}

// A file in memory holding the bytes, positioned at its start.
int MemoryFile(const uint8_t* data, size_t size) {
  const int fd = memfd_create("queue_file", MFD_CLOEXEC);
  Check(fd >= 0);
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    Check(n > 0);
    done += static_cast<size_t>(n);
  }
  Check(::lseek(fd, 0, SEEK_SET) == 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const gw::fuzz::RelayFuzzDir& dir = Dir();
  const int fd = MemoryFile(data, size);

  const gw::PpgPushRequest push = gw::ReadPpgPushRequest(fd);
  Check(push.phone_number.size() <= gw::kPpgValueMax && push.data.size() <= gw::kPpgDataMax);
  const std::vector<uint8_t> content = gw::PpgHexToBytes(push.data);
  const std::string control =
      gw::BuildPapControlDocument(0x1234abcd, "relay.example", push.phone_number, "ppg.example");
  (void)gw::BuildPapBody("b0undary", control, push.content_type, push.application_id, content);
  const gw::PpgUrl url = gw::ParsePpgUrl(push.content_type);
  if (url.valid) (void)gw::BuildPapRequestHead(url, {"d", "u", "p"}, "b0undary", 100);

  Check(::lseek(fd, 0, SEEK_SET) == 0);
  const gw::IpNotifyFileState state = gw::ReadIpNotifyFile(fd);
  Check(state.retry_offset <= size);
  Check(state.push_data.size() <= gw::kIpNotifyPushDataMax);
  Check(gw::IpNotifyHexToBytes(state.push_data).size() <= gw::kIpNotifyDatagramMax);
  (void)gw::IsRetryDue(state.retry_count, state.last_retry_time);
  (void)gw::FormatTimestamp(state.first_attempt_time);
  (void)gw::IsRecipientNotPending(state.original_recipient, state.message_id);
  ::close(fd);
  dir.Clear();
  return 0;
}
