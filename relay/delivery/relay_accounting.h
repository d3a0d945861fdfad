// The relay's account limits, charges and accounting callbacks.
//
// Accounts: "VASP:<name>" for VASP accounts (prefix without regard to case),
// a phone number for relay users, the account name for gateway accounts.
// "internalsys" is exempt from gateway-account quotas and from both credit
// balances.
//
// Quota files: 366 unsigned 32-bit little-endian day counters for one year
// (core/quota.h layout), local time:
//   gateway account   USERS/<account>/<year>.QTA     limits [GORVAN] defaults,
//                                                    then the account record
//   relay user        <user dir>/<user>-<year>.QTA   [PLENKO] defaults, then
//                                                    the user record
//   VASP account      VASPIN/<vasp>/<year>.QTA       the account record only
//   outbound route    VASPOUT/<route>/<year>.QTA     counted only
// Credit files: one signed 32-bit little-endian balance, USERS/<account>/SMS.CTR
// and VASPIN/<vasp>/MMS.CTR; no file means no credit limit.
// Alert markers (once a day): USERS/<account>/QUOTA.ERR,
// <user dir>/<user>-QUOTA.ERR, VASPIN/<vasp>/QUOTA.ERR.
//
// Accounting callbacks are HTTP GETs to [PLENKO] MMSAccountingURL and
// [GORVAN] SMSAccountingURL; values are percent-encoded. Pre-authorisation
// types: "MMSSend", "MMSEMail", "MMSDeliveryReport"; event types "MMSSend",
// "MMSEMail", "MMSRetrieve", "MMSDeliveryReport", "MMSVASP", "MMSOut",
// "MMSOutFailed"; SMS calls use "SMSSend".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relay/core/relay_user_lookup.h"

namespace gw {

inline constexpr const char* kVaspCreditFileName = "MMS.CTR";
inline constexpr const char* kQuotaAlertMarkerName = "QUOTA.ERR";
// Default refusal texts.
inline constexpr std::string_view kMmsRejectedText = "Message rejected";
inline constexpr std::string_view kSmsPreAuthRejectedText = "Quota exceeded for account";
inline constexpr std::string_view kUnsupportedRecipientText = "Unsupported recipient";
// Longest reason taken from an accounting answer.
inline constexpr size_t kPreAuthReasonMax = 100;
// Request URLs are cut to these many characters.
inline constexpr size_t kMmsAccountingUrlMax = 32767;
inline constexpr size_t kSmsAccountingUrlMax = 1023;

// "VASP:" at the start, without regard to case.
bool IsVASPAccount(std::string_view name);
// VASPIN/<vasp>/ in the program directory for an account with or without
// "VASP:" (an existing directory whose name differs only in case is used; the
// name is made safe as a file name); created when create is set. Ends in '/'.
std::string VaspInDirectory(std::string_view account, bool create);

// ---- Limits (0xFFFFFFFF = unlimited) ----

void GetSMSAccountLimits(std::string_view account, uint32_t& daily, uint32_t& monthly);
// users: the request's look-up of relay users, when it has one.
void GetMMSAccountLimits(std::string_view user, uint32_t& daily, uint32_t& monthly,
                         RelayUserLookup* users = nullptr);
// Account with or without "VASP:"; true when its record was found.
bool GetVASPAccountLimits(std::string_view account, uint32_t& daily, uint32_t& monthly);
// The sender address of a VASP account (with or without "VASP:"): the one
// its messages go out under when they name none (empty: none), and whether
// it replaces one they name. False when there is no such account.
bool GetVASPAccountSender(std::string_view account, std::string& address, bool& forced);

// ---- Quotas: true allowed, false refused (message holds the reason) ----
// check_only tests without counting.

bool CheckSMSAccountQuota(std::string_view account, uint32_t count, bool check_only,
                          std::string& message);
// A "VASP:" account goes to CheckVASPQuota. users: as for GetMMSAccountLimits.
bool CheckMMSQuota(std::string_view account, uint32_t count, bool check_only, std::string& message);
bool CheckMMSQuota(std::string_view account, uint32_t count, bool check_only, std::string& message,
                   RelayUserLookup* users);
// Quota and credit (MMS.CTR); both are looked at before either is charged,
// so a message refused by one is neither counted nor debited.
bool CheckVASPQuota(std::string_view account, uint32_t count, bool check_only,
                    std::string& message);
// Counts count messages for the outbound route (unless check_only); always 1.
int CountVASPOutMessages(std::string_view route, uint32_t count, bool check_only);

// ---- Credit ----

// The balance left after the charge (balance - count); 1000 for
// "internalsys", 1001 without a credit file. Negative: exhausted (message,
// when given, gets the reason and the once-a-day alert goes out). Unless
// check_only the new balance is stored.
int32_t CheckAccountCredit(std::string_view account, std::string* message, int32_t count,
                           bool check_only);
int32_t CheckVaspCredit(std::string_view vasp, std::string* message, int32_t count,
                        bool check_only);
// Whether VASPIN/<vasp>/MMS.CTR exists as a file (directories made on the way).
bool VaspCreditFileExists(std::string_view vasp);

// ---- Once-a-day alerts (warning mail and event-log entry) ----

void MMSQuotaAlert(std::string_view user, std::string_view text);
void ReportVaspQuotaErrorOncePerDay(std::string_view account, std::string_view text);

// ---- Accounting callbacks ----

// Recipients: one comma-separated text of routed recipients, or nullptr.
// True allowed; false refused with the reason.
bool MMSPreAuthorize(std::string_view type, std::string_view sender, const std::string* recipients,
                     uint32_t message_count, uint32_t size, std::string_view message_sender,
                     std::string& reason);
// The list's entries ("TO:", "CC:", "BCC:" dropped), a "/TYPE=DENY" entry
// refusing at once.
bool MMSPreAuthorizeRecipients(std::string_view type, std::string_view sender,
                               const std::vector<std::string>& recipients, uint32_t message_count,
                               uint32_t size, std::string_view message_sender, std::string& reason);
void MMSAccountingEvent(std::string_view type, std::string_view sender, std::string_view recipient,
                        std::string_view message_id, uint32_t size, std::string_view route,
                        std::string_view message_sender);
// With MMSAccountingEnableMMSOut only; the relay's own host is dropped from
// the message id.
void MMSOutAccountingEvent(std::string_view sender, std::string_view recipient,
                           std::string_view message_id, uint32_t size, std::string_view route);
void MMSOutFailedAccountingEvent(std::string_view sender, std::string_view recipient,
                                 std::string_view message_id, uint32_t size,
                                 std::string_view route);
bool SMSPreAuthorize(std::string_view type, std::string_view account, std::string_view recipient,
                     uint32_t message_count, std::string& reason);
void SMSAccountingEvent(std::string_view type, std::string_view from, std::string_view to,
                        std::string_view message_id);

// The request URLs (base: the configured URL), for the callbacks above.
std::string BuildMMSPreAuthorizeUrl(std::string_view base, std::string_view type,
                                    std::string_view sender, const std::string* recipients,
                                    uint32_t message_count, uint32_t size,
                                    std::string_view message_sender);
std::string BuildMMSAccountingEventUrl(std::string_view base, std::string_view type,
                                       std::string_view sender, std::string_view recipient,
                                       std::string_view message_id, uint32_t size,
                                       std::string_view route, std::string_view message_sender);
// The verdict of an answer: true allowed; false with the "RejectMessage="
// text (or "Message rejected") when it holds "PreAuth=Deny".
bool EvaluateMMSPreAuthorizeAnswer(std::string_view answer, std::string& reason);

}  // namespace gw
