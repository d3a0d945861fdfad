#include "smpp/async_submit.h"

#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/os/clock.h"
#include "platform/sulmo/sulmo_api.h"
#include "smpp/library.h"
#include "smpp/pdu.h"
#include "smpp/settings.h"

namespace oskelt {
namespace {

struct PendingList {
  std::mutex mu;
  SmppAsyncSubmit* head = nullptr;  // records are owned by the caller
  SmppAsyncSubmit* tail = nullptr;
};

PendingList& List() {
  static PendingList list;
  return list;
}

uint32_t NowSeconds() {
  return static_cast<uint32_t>(platform::UnixSeconds(platform::Now()));
}

// The text of a fixed-size field of the record, up to its NUL.
std::string_view Field(const char* text, size_t size) {
  return {text, strnlen(text, size)};
}

void CopyField(char* dest, size_t size, std::string_view text) {
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(dest, text.data(), n);
  dest[n] = '\0';
}

}  // namespace

void AddPendingAsyncSubmit(SmppAsyncSubmit* record) {
  PendingList& l = List();
  std::lock_guard<std::mutex> lock(l.mu);
  record->next_pending = nullptr;
  if (l.tail) {
    l.tail->next_pending = record;
  } else {
    l.head = record;
  }
  l.tail = record;
}

size_t PendingAsyncSubmitCount() {
  PendingList& l = List();
  std::lock_guard<std::mutex> lock(l.mu);
  size_t n = 0;
  for (SmppAsyncSubmit* r = l.head; r; r = r->next_pending) ++n;
  return n;
}

bool CompleteSmppAsyncSubmit(int socket, std::span<const uint8_t> response) {
  SmppAsyncSubmit* taken = nullptr;
  {
    PendingList& l = List();
    std::lock_guard<std::mutex> lock(l.mu);
    SmppAsyncSubmit* prev = nullptr;
    if (response.size() >= kHeaderSize) {
      const PduHeader h = ReadHeader(response);
      for (SmppAsyncSubmit* r = l.head; r; prev = r, r = r->next_pending) {
        if (r->socket == socket && r->sequence == h.sequence_number) {
          taken = r;
          std::memset(r->message_id_buffer, 0, sizeof r->message_id_buffer);
          if (h.command_id == kGenericNack) {
            // The SMSC could not take the PDU: nothing was accepted.
            r->result = OSKELT_NO_RESPONSE;
            break;
          }
          r->result = static_cast<int32_t>(h.command_status);
          if (h.command_status == 0) {
            CopyField(r->message_id_buffer, sizeof r->message_id_buffer,
                      ResponseMessageId(response));
          }
          break;
        }
      }
    }
    if (!taken) {
      const uint32_t now = NowSeconds();
      prev = nullptr;
      for (SmppAsyncSubmit* r = l.head; r; prev = r, r = r->next_pending) {
        const bool cancelled = __atomic_load_n(&r->cancel, __ATOMIC_RELAXED) != 0;
        const int64_t age = static_cast<int32_t>(now - r->send_time);
        if (cancelled || (r->socket == socket && age > r->CommandTimeout)) {
          taken = r;
          r->result = -3;
          break;
        }
      }
    }
    if (!taken) return false;
    if (prev) {
      prev->next_pending = taken->next_pending;
    } else {
      l.head = taken->next_pending;
    }
    if (l.tail == taken) l.tail = prev;
    taken->next_pending = nullptr;
  }

  if (taken->result == static_cast<int32_t>(kStatusThrottled)) {
    long delay = SmppThrottleErrorDelay();
    if (delay > 0) platform::SleepFor(platform::Millis(delay * 1000));
  }
  const std::string_view link = Field(taken->link_name, sizeof taken->link_name);
  const std::string_view message_id = Field(taken->message_id, sizeof taken->message_id);
  const std::string_view smsc_id = Field(taken->message_id_buffer, sizeof taken->message_id_buffer);
  if (taken->store_id != 0 && taken->result == 0 && !link.empty() && !message_id.empty() &&
      !smsc_id.empty() && TrackSmppReceipts()) {
    const std::string l(link), s(smsc_id), m(message_id);
    const std::string user(Field(taken->SubmitUser, sizeof taken->SubmitUser));
    const std::string sender(Field(taken->sender, sizeof taken->sender));
    const std::string recipient(Field(taken->recipient, sizeof taken->recipient));
    SMSCMessageIdAdd(l.c_str(), s.c_str(), m.c_str(), user.c_str(), sender.c_str(),
                     recipient.c_str());
  }
  WriteSmppDebugLog("CheckSmppSubmitAsyncQ", "Mark submit as complete");
  WriteSmppDebugLog("CheckSmppSubmitAsyncQ", message_id);
  MarkDone(*taken);
  return true;
}

}  // namespace oskelt
