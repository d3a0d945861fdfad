// Per-account message quotas and credits, and the day counters of SMSC links.
//
// QuotaFile: USERS/<account>/<year>.QTA, 366 unsigned 32-bit little-endian
// counters (1464 bytes); counter k (from 1) holds the messages of day number k.
// A file shorter than that counts as zeros beyond its end. The link day
// counters use the same layout in <link name>-<year>.CTR in the program
// directory. CreditFile: USERS/<account>/SMS.CTR, one signed 32-bit
// little-endian number, the credits left; no file means no credit limit.
//
// The files are shared with the other programs of the system. Every
// read-modify-write holds the file claimed (read and write, read sharing
// only), which excludes other writers. Charges of one file wait for each
// other without polling: threads of one process on a lock of the file's own
// in memory, processes on an open-file-description lock of the file, taken
// before the claim, so charges never find the file held by another charge.
// Only an open that something else holds (a program that claims the file
// otherwise) is tried again every 100 ms up to a deadline.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/share_file.h"
#include "platform/sulmo/sulmo_api.h"

namespace gw {

inline constexpr size_t kDayCounterCount = 366;
inline constexpr size_t kDayCounterFileSize = kDayCounterCount * 4;
inline constexpr const char* kCreditFileName = "SMS.CTR";
// The internal account is never limited and never charged.
inline constexpr const char* kInternalSystemAccount = "internalsys";
// What CheckCredit returns for the internal account and for an account
// without a credit file.
inline constexpr int32_t kCreditInternalAccount = 1000;
inline constexpr int32_t kCreditNoLimit = 1001;
inline constexpr int64_t kQuotaOpenDeadlineMs = 30000;
inline constexpr int64_t kCreditOpenDeadlineMs = 60000;
inline constexpr std::chrono::seconds kDayCountFlushInterval{1};

using DayCounters = std::array<uint32_t, kDayCounterCount>;

// Day number of a date: days before its month in a common year, plus the day,
// plus 1 after February in years divisible by 4. 1 to 366.
int DayNumber(int year, int month, int day);

// Days of a month (1 to 12; 0 for another number) by the rule of DayNumber:
// February has 29 in years divisible by 4.
int DaysInMonth(int year, int month);
// The sum of the counters of the days of a month (0 for no month).
uint64_t MonthTotal(const DayCounters& counters, int year, int month);

// The counters of a file's bytes; missing ones are 0.
DayCounters ParseDayCounters(std::string_view bytes);
std::string SerializeDayCounters(const DayCounters& counters);

// ---- Counter and credit files, for every place that keeps them ----

// An open day-counter or credit file. The open of a charge holds the
// file's charge locks (in this process and between processes) until it is
// closed or destroyed.
class CounterFile : public platform::ShareFile {
 public:
  CounterFile(platform::ShareFile file, std::shared_ptr<void> charge_lock)
      : platform::ShareFile(std::move(file)), charge_lock_(std::move(charge_lock)) {}
  // The file is closed before the locks go, so that the next charge never
  // finds it still claimed.
  ~CounterFile() { platform::ShareFile::Close(); }
  CounterFile(CounterFile&&) = default;
  CounterFile& operator=(CounterFile&&) = default;
  // Closes the file, then lets the next charge in.
  bool Close() {
    const bool ok = platform::ShareFile::Close();
    charge_lock_.reset();
    return ok;
  }

 private:
  std::shared_ptr<void> charge_lock_;
};

// Opens a day-counter or credit file for a check (read, sharing read and
// write) or, unless check_only, for a charge (read and write, sharing read
// only, after the charge locks: charges follow each other). An open refused
// by another holder is tried again up to deadline_ms.
std::optional<CounterFile> OpenCounterFile(const std::string& path, bool check_only,
                                           platform::FileDisposition disposition,
                                           int64_t deadline_ms);
// The counters of an open day-counter file (read from its start), and
// writing them back whole over its first kDayCounterFileSize bytes.
DayCounters ReadDayCounters(platform::ShareFile& file);
bool WriteDayCounters(platform::ShareFile& file, const DayCounters& counters);
// The balance of an open credit file; a file shorter than 4 bytes holds 0.
int32_t ReadCreditBalance(platform::ShareFile& file);
// Writes the balance over the first 4 bytes of the file.
bool WriteCreditBalance(platform::ShareFile& file, int32_t balance);
// The balance minus n, kept within the range of int32_t; unless check_only
// it is written back as the new balance.
int32_t ChargeCreditFile(platform::ShareFile& file, int32_t n, bool check_only);

// The daily and monthly limits for the account (kUnlimited = no limit): the
// defaults, and only when neither default is unlimited, the account's own
// non-zero limits in their place.
void GetMessageLimits(std::string_view account, uint32_t& daily, uint32_t& monthly);
// The same with the account's record already read (null: the account file
// has none, or could not be read).
void GetMessageLimits(const SmsAccountRecord* record, uint32_t& daily, uint32_t& monthly);
// Puts the account's own non-zero daily and monthly limits from the account
// file in place of daily and monthly; leaves them when it has none.
void ApplyAccountMessageLimits(std::string_view account, uint32_t& daily, uint32_t& monthly);

// Whether n more messages keep the account within its limits of today and of
// this month; unless check_only they are then counted. A refusal puts its
// reason into message and is reported once a day. A file that cannot be
// opened allows the messages and counts nothing.
bool CheckMessageQuota(std::string_view account, std::string& message, uint32_t n, bool check_only);

// Whether the account has a credit file; creates the account directory.
bool CreditFileExists(std::string_view account);
// The balance minus n (negative: refused; message, when given, then holds the
// reason, which is reported once a day); unless check_only that value becomes
// the balance. kCreditInternalAccount for the internal account, kCreditNoLimit
// without a credit file. n may be negative to add credits.
int32_t CheckCredit(std::string_view account, std::string* message, int32_t n, bool check_only);
// The quota and credit of one submission of n messages by an account:
// checked before its message is written, charged after, as CheckMessageQuota
// and CheckCredit with and without check_only would, reading each file once.
// With hold, a check that has to read a file keeps it claimed until the
// charge (or the end of the object), so no other charge, in this process or
// another, comes between a check and its charge and the counts reach a limit
// exactly. Without hold (for callers that wait on something else between the
// two, such as an accounting service) the checks only read, and the charge
// opens the files again. A credit file found missing by the check is not
// looked for again by the charge.
class SubmissionCharge {
 public:
  SubmissionCharge(std::string_view account, uint32_t n, bool hold);
  ~SubmissionCharge();
  SubmissionCharge(const SubmissionCharge&) = delete;
  SubmissionCharge& operator=(const SubmissionCharge&) = delete;

  // CheckMessageQuota(account, message, n, true).
  bool CheckQuota(std::string& message);
  // CheckCredit(account, message, n, true).
  int32_t CheckCredit(std::string* message);
  // CheckCredit(account, &message, n, false), then CheckMessageQuota(account,
  // message, n, false); once.
  void Charge(std::string& message);
  // After the checks: whether the charge only counts the messages (no
  // limit of the account's applies and it has no credit file), so that it
  // may be made later through a QuotaChargeRun instead.
  bool CountsOnly() const;
  // The account's record as the caller read it for this submission (null:
  // none): the limits come from it instead of another read of the account
  // file. Must outlive the checks and the charge.
  void UseAccountRecord(const SmsAccountRecord* record) {
    record_ = record;
    record_given_ = true;
  }

 private:
  enum class Credit { kUnchecked, kNoFile, kHeld };

  // Reads the account's limits once.
  void KnowLimits();

  std::string account_;
  uint32_t n_;
  bool hold_;
  bool internal_;
  bool limits_known_ = false;
  bool charged_ = false;
  bool record_given_ = false;
  const SmsAccountRecord* record_ = nullptr;
  uint32_t daily_ = 0;
  uint32_t monthly_ = 0;
  std::optional<CounterFile> quota_file_;
  DayCounters counters_{};
  int quota_year_ = 0;
  Credit credit_ = Credit::kUnchecked;
  std::optional<CounterFile> credit_file_;
  int32_t credit_left_ = 0;
};

// Gives back a charge of n messages made today (SubmissionCharge::Charge):
// n credits back to a credit file, n off today's count (never below 0).
// For a submission whose message was taken back after it was charged.
void GiveBackCharge(std::string_view account, uint32_t n);

// Charges that only count messages (SubmissionCharge::CountsOnly), made
// one after another by one writer: an SMPP session naming the submissions
// of its batch, each charged right after its name is made. The first
// charge of an account claims its quota file and reads it; each charge
// then writes its day's counter alone; Release lets the files go (the
// writer does so before it syncs and answers, so that other charges of the
// account wait only while it names). A file that cannot be opened counts
// nothing, as a charge of its own would.
class QuotaChargeRun {
 public:
  QuotaChargeRun() = default;
  ~QuotaChargeRun() { Release(); }
  QuotaChargeRun(const QuotaChargeRun&) = delete;
  QuotaChargeRun& operator=(const QuotaChargeRun&) = delete;

  void Charge(std::string_view account, uint32_t n);
  void Release();

 private:
  struct Held {
    std::string account;
    int year = 0;
    std::optional<CounterFile> file;  // none: the file could not be opened
    DayCounters counters{};
    bool whole = false;  // the file holds every counter
  };
  std::vector<Held> held_;
};

// Creates an empty credit file (0 credits) when there is none.
void EnableCreditLimit(std::string_view account);
// Deletes the credit file.
void DisableCreditLimit(std::string_view account);

// The link's day-counter file for the current year: the link name with ':',
// '/' and '\' as '-', then "-<year>.CTR", in the program directory.
std::string GetConnectionCounterPath(std::string_view link);
// Adds count to the link's counter of today. Counts are kept in memory and
// written to the files at most kDayCountFlushInterval after they were
// added (by the next count after that time or by FlushConnectionDayCounts,
// which the gateway calls once a second and at shutdown).
void AddConnectionDayCount(std::string_view link, uint32_t count);
// Writes the counts kept in memory into the links' files.
void FlushConnectionDayCounts();

}  // namespace gw
