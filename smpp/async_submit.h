// The process-wide list of asynchronous submits that wait for their
// responses (SmppAsyncSubmit records owned by the caller).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "smpp/oskelt_api.h"

namespace oskelt {

// Appends the record at the tail of the pending list.
void AddPendingAsyncSubmit(SmppAsyncSubmit* record);

// Completes at most one record: the one of this socket that the response
// (when given) answers, else the first cancelled record of any socket or the
// first expired record of this socket. True when a record was completed. A
// generic_nack answers a record as a submit without a response (-3).
bool CompleteSmppAsyncSubmit(int socket, std::span<const uint8_t> response);

// Records still pending (tests).
size_t PendingAsyncSubmitCount();

// The done field, written last with release ordering; read it with Done().
inline bool Done(const SmppAsyncSubmit& r) {
  return __atomic_load_n(&r.done, __ATOMIC_ACQUIRE) != 0;
}
inline void MarkDone(SmppAsyncSubmit& r) {
  __atomic_store_n(&r.done, 1, __ATOMIC_RELEASE);
}

}  // namespace oskelt
