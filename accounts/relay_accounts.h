// The relay's account stores: record layouts, the store files beside the
// host program, the per-user directory and the user change log. The exported
// C functions are declared in accounts/plenkodll_api.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/plenkodll_api.h"

namespace gw::accounts {

// A field of a fixed-size record.
struct Field {
  size_t offset;
  size_t size;
};

// RelayUserRecord (RELAY_USER_RECORD_SIZE bytes), keyed by phone number.
namespace relay_user {
inline constexpr Field kPhoneNumber{0, 51};
inline constexpr Field kAlias{51, 51};
inline constexpr Field kPassword{102, 51};
inline constexpr Field kFullName{153, 101};
inline constexpr Field kMessagesPerDay{254, 4};
inline constexpr Field kMessagesPerMonth{258, 4};
inline constexpr Field kImsi{262, 21};
inline constexpr Field kMmsVersionValid{283, 1};  // kMmsVersionMarker when kMmsVersion holds one
inline constexpr Field kMmsVersion{284, 1};       // 0x90..0x93 for 1.0..1.3
inline constexpr uint8_t kMmsVersionMarker = 0xCE;
}  // namespace relay_user

// RelayAliasRecord (RELAY_ALIAS_RECORD_SIZE bytes), keyed by alias.
namespace relay_alias {
inline constexpr Field kAlias{0, 51};
inline constexpr Field kPhoneNumber{51, 51};
}  // namespace relay_alias

// VaspAccountRecord (VASP_ACCOUNT_RECORD_SIZE bytes), keyed by account name.
namespace vasp_account {
inline constexpr Field kName{0, 51};
inline constexpr Field kPassword{51, 51};
inline constexpr Field kDescription{102, 101};
inline constexpr Field kAllowMm7{203, 1};
inline constexpr Field kAllowMm4{204, 1};
inline constexpr Field kAllowMm1{205, 1};
inline constexpr Field kAllowMm1Copy{206, 1};  // always the value of kAllowMm1
inline constexpr Field kMessagesPerDay{207, 4};
inline constexpr Field kMessagesPerMonth{211, 4};
inline constexpr Field kSenderOverrideBlocked{215, 1};
inline constexpr Field kSenderAddress{216, 51};
inline constexpr Field kIpRestrictions{267, 51};
}  // namespace vasp_account

// Outbound route record (VASP_ROUTE_RECORD_SIZE bytes), keyed by route name.
namespace vasp_route {
inline constexpr Field kName{0, 51};
inline constexpr Field kDescription{102, 101};
}  // namespace vasp_route

// A text field: up to its terminator, within the field.
std::string GetTextField(const void* record, Field field);
// Sets a text field, cut to size - 1 characters, zero-filled.
void SetTextField(void* record, Field field, std::string_view text);
// Little-endian unsigned 32-bit fields (unaligned).
uint32_t GetU32Field(const void* record, Field field);
void SetU32Field(void* record, Field field, uint32_t value);

enum class Store { kRelayUsers, kRelayAliases, kVaspAccounts, kVaspRoutes };

// Base path of a store (no extension) beside the host program.
std::string StoreBasePath(Store store);
size_t StoreRecordLength(Store store);
// Opens a store: an existing pair (converting an older one), or a new empty
// pair when neither of its files exists. A pair with only one of its files is
// never recreated. The record length of the files must be the store's.
bool OpenStore(Store store, IndexFile* file, unsigned int access);

// A change of relay users that rests on what the stores hold (a phone number
// or a name found free, a user's record read back): the programs sharing the
// stores and their threads hold it one at a time, from the look-up through
// the writes, so that no other change comes between. A thread that holds it
// already passes.
class RelayUserChange {
 public:
  RelayUserChange();
  ~RelayUserChange();
  RelayUserChange(const RelayUserChange&) = delete;
  RelayUserChange& operator=(const RelayUserChange&) = delete;
};

// The directories of a relay user below root: PLENKOUSERS/, the first six
// characters of the phone number padded with 'X', characters seven to nine
// padded with 'X', the whole number ("X" when empty); each level made safe as
// a file name. With create, missing levels are made (an existing level whose
// name differs only in case is used). The result ends with '/'.
std::string RelayUserDirectory(const std::string& root, std::string_view phone_number, bool create);
// The user's directory beside the relay's settings file, created.
std::string BuildRelayUserPath(std::string_view phone_number);

// Change codes of the user change log.
enum UserChange : int { kUserAdded = 0, kUserModified = 1, kUserDeleted = 2 };
// Appends one block for the record (RELAY_USER_RECORD_SIZE bytes) to
// USERDEF.LOG beside the relay's settings file; failures are ignored.
void WriteUserChangeLog(int change, const void* record);

}  // namespace gw::accounts
