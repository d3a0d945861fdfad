// libsulmo: settings files, the gateway account file, the SMSC message-id
// store and the MMS notification store, shared by every program of the system.
//
// Every entry point is a plain C function; none throws. Failures come back as
// the documented result (0, -1 or an untouched output) with the reason on the
// error stream. All calls may be made from many threads at once; an account
// file handle belongs to one thread from open to close.
#pragma once

#include <stdint.h>

#if defined(__GNUC__)
#define SULMO_API __attribute__((visibility("default")))
#else
#define SULMO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// One gateway account, 522 bytes, no padding. Texts are zero-terminated within
// their widths; numbers are unsigned 32-bit little-endian (see the helpers
// below). Callers zero-fill a record before asking the library to fill it.
typedef struct SmsAccountRecord {
  char name[51];                        // 0: the key, up to 50 characters
  char password[51];                    // 51
  char full_name[101];                  // 102
  unsigned char web_login_disabled;     // 203: 1 = disabled
  unsigned char EnableSmppLogin;        // 204: non-zero = may bind over SMPP
  unsigned char EnableSmtpLogin;        // 205: non-zero = may use SMTP and POP3
  unsigned char messages_per_day[4];    // 206: 0 = the default
  unsigned char messages_per_month[4];  // 210: 0 = the default
  unsigned char unused_214[11];         // 214
  char RestrictIPAddress[51];           // 225: allowed address patterns
  char ForcedSenderAddress[133];        // 276: comma-separated senders, up to 408
  char ThrottleSpeed[10];               // 409: "N" or "N/M"; empty = none
  unsigned char web_menu_option;        // 419: 0xB0..0xB4
  unsigned char unused_420[102];        // 420
} SmsAccountRecord;

// Access rights of SMSOpenUserFile.
#define SMS_USER_FILE_READ 0x80000000u
#define SMS_USER_FILE_READ_WRITE 0xC0000000u

// Settings files. The set-filename calls name the file that every later read
// of the process uses; without one a read gives the default.
SULMO_API void SMSIniSetFilename(const char* path);
SULMO_API void PlenkoIniSetFilename(const char* path);
// The key's value, or def when the file, section or key is missing; always
// zero-terminated within size and cut to size - 1 bytes.
SULMO_API void SMSIniGetProfileString(const char* section, const char* key, const char* def,
                                      char* buffer, int size);
SULMO_API void PlenkoIniGetProfileString(const char* section, const char* key, const char* def,
                                         char* buffer, int size);
// Between these two calls (nested calls count), reads of the calling thread
// look at each settings file for changes only once per refresh_ms, and at
// once after the thread's own writes; outside them every read looks.
SULMO_API void IniBeginReadScope(int refresh_ms);
SULMO_API void IniEndReadScope(void);
// Non-zero while the calling thread is inside such a scope: values derived
// from settings may then be kept as long as the scope's refresh time.
SULMO_API int IniReadScopeActive(void);

// Account file. Open gives non-zero and a handle; access is SMS_USER_FILE_READ
// or SMS_USER_FILE_READ_WRITE (writes through a read handle are refused).
SULMO_API int SMSOpenUserFile(void** handle, unsigned int access);
SULMO_API void SMSCloseUserFile(void* handle);
// Non-zero when an account of that name exists (case ignored); fills *out.
SULMO_API int SMSFindUserRecord(void* handle, const char* name, SmsAccountRecord* out);
// Number of accounts (0 on failure).
SULMO_API int SMSGetRecordCount(void* handle);
// The index-th account (from 0) in name order, case ignored; non-zero while
// the index names one.
SULMO_API int SMSGetUserRecord(void* handle, int index, SmsAccountRecord* out);
// Index of the first account whose name begins with prefix (case ignored),
// with its record in *out (when given); -1 when none.
SULMO_API int SMSFindFirstUserRecord(void* handle, const char* prefix, SmsAccountRecord* out);
// Stores the record, replacing an account of the same name (case ignored).
// Non-zero on success.
SULMO_API int SMSAddUser(void* handle, const SmsAccountRecord* record);
// Deletes the account; name may also point at a record (the name is its first
// field). Non-zero when an account was deleted.
SULMO_API int SMSDeleteUser(void* handle, const char* name);

// SMSC message-id store: what an SMSC or provider called a submitted message
// (key) under a link's store name, and the gateway's own id with the account,
// sender and recipient; the submission time is recorded too. Entries are kept
// for 7 days. Add gives non-zero when stored.
SULMO_API int SMSCMessageIdAdd(const char* store, const char* key, const char* gateway_id,
                               const char* account, const char* sender, const char* recipient);
// Non-zero when (store, key) is known; the outputs are then filled, each cut to
// its size. sender is in/out: it keeps what the caller put there when no
// sender was stored. Nothing is written when the key is unknown.
SULMO_API int SMSCMessageIdGet(const char* store, const char* key, char* gateway_id,
                               int gateway_id_size, char* account, int account_size, char* sender,
                               int sender_size, char* recipient, int recipient_size);
// The same with the submission time (seconds since 1970). local_user and
// sender are in/out: each keeps the caller's text when nothing was stored.
SULMO_API int SMSCMessageIdGet2(const char* store, const char* key, char* report_id,
                                int report_id_size, char* local_user, int local_user_size,
                                char* recipient, int recipient_size, char* sender, int sender_size,
                                long long* submit_time_unix);

// MMS notifications already seen per link, kept for 7 days.
SULMO_API int MMSNotificationExist(const char* link, const char* location);
SULMO_API void MMSNotificationAdd(const char* link, const char* location);

// Operator presets: per mobile operator the GPRS APN with its user name and
// password, the MMS server URL and the WAP gateway. They are kept in
// OPERATORS.DB of the program directory and imported from OPERATORS.TXT
// there whenever that file has changed since the last import (the import
// replaces every preset): one operator a line, the fields separated by TABs,
//   country, operator name, APN, user name, password, MMS server URL,
//   WAP gateway address, WAP gateway port (empty: the gateway's default)
// with empty fields left empty; blank lines and lines beginning '#' are
// skipped, a line with fewer than seven fields or a control character is
// skipped with a report on the error stream.
//
// Non-zero when presets can be offered (at least one is kept).
SULMO_API int OperatorSettingsListAvailable(void);

// Each output of ChooseOperatorSettings holds this many bytes.
#define SULMO_OPERATOR_FIELD_SIZE 104

// The owner of the operator choice: shows the operators (each
// "country<TAB>operator<TAB>APN", in that order) and gives the index picked,
// -1 when the user picked none.
typedef struct OperatorSettingsOwner OperatorSettingsOwner;
struct OperatorSettingsOwner {
  int (*choose)(OperatorSettingsOwner* owner, const char* const* operators, int count);
};
// Lets the user pick an operator through owner (an OperatorSettingsOwner);
// non-zero with the picked operator's APN, user name, password, WAP gateway
// ("address" or "address:port") and MMS server URL in the five buffers of
// SULMO_OPERATOR_FIELD_SIZE bytes; 0 with the buffers untouched otherwise.
SULMO_API int ChooseOperatorSettings(void* owner, char* apn, char* login, char* password,
                                     char* wap_gateway, char* server);

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>

static_assert(sizeof(SmsAccountRecord) == 522);
static_assert(offsetof(SmsAccountRecord, name) == 0);
static_assert(offsetof(SmsAccountRecord, password) == 51);
static_assert(offsetof(SmsAccountRecord, full_name) == 102);
static_assert(offsetof(SmsAccountRecord, web_login_disabled) == 203);
static_assert(offsetof(SmsAccountRecord, EnableSmppLogin) == 204);
static_assert(offsetof(SmsAccountRecord, EnableSmtpLogin) == 205);
static_assert(offsetof(SmsAccountRecord, messages_per_day) == 206);
static_assert(offsetof(SmsAccountRecord, messages_per_month) == 210);
static_assert(offsetof(SmsAccountRecord, RestrictIPAddress) == 225);
static_assert(offsetof(SmsAccountRecord, ForcedSenderAddress) == 276);
static_assert(offsetof(SmsAccountRecord, ThrottleSpeed) == 409);
static_assert(offsetof(SmsAccountRecord, web_menu_option) == 419);

namespace platform {

inline constexpr std::size_t kSmsAccountRecordSize = sizeof(SmsAccountRecord);

inline uint32_t ReadLe32(const unsigned char (&b)[4]) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}
inline void WriteLe32(unsigned char (&b)[4], uint32_t v) {
  b[0] = static_cast<unsigned char>(v);
  b[1] = static_cast<unsigned char>(v >> 8);
  b[2] = static_cast<unsigned char>(v >> 16);
  b[3] = static_cast<unsigned char>(v >> 24);
}

inline uint32_t MessagesPerDay(const SmsAccountRecord& r) {
  return ReadLe32(r.messages_per_day);
}
inline uint32_t MessagesPerMonth(const SmsAccountRecord& r) {
  return ReadLe32(r.messages_per_month);
}
inline void SetMessagesPerDay(SmsAccountRecord& r, uint32_t v) {
  WriteLe32(r.messages_per_day, v);
}
inline void SetMessagesPerMonth(SmsAccountRecord& r, uint32_t v) {
  WriteLe32(r.messages_per_month, v);
}

}  // namespace platform
#endif
