// The relay's single global state: the stop flag, the status area, the SSL
// flags, the listening sockets of the mail listeners, the settings read from
// PLENKO.INI (and four from GORVAN.INI) at start-up, the preferred-sender list
// and the routing lock. main fills it before any worker thread starts; apart
// from the stop flag, the sockets and the lock it does not change afterwards,
// so threads read it without locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/gateway_settings.h"
#include "core/refused_logins.h"
#include "core/thread_frame.h"

namespace platform {
class TcpListener;
}

namespace gw {

struct SslLibrary;

// The listener of a mail listener thread, for the stop to wake it. The
// thread puts its listener in while it serves and takes it out before it
// closes it; the stop shuts down only a listener that is in, under the same
// lock, so it never reaches a descriptor that was closed meanwhile and whose
// number may be another connection's or a file's by then.
class MailListenerSlot {
 public:
  void Set(platform::TcpListener& listener);
  // Before the listener is closed: Close no longer reaches it.
  void Clear();
  // Shuts the listener in the slot down (TcpListener::Close), which wakes
  // its thread; nothing when none is in.
  void Close();

 private:
  std::mutex mu_;
  platform::TcpListener* listener_ = nullptr;
};

inline constexpr const char* kRelayStatusAreaName = "TIRZEL_PLENKO_ShMem";
inline constexpr size_t kRelayStatusAreaSize = 512;
inline constexpr const char* kRelayDebugLogName = "PLENKODEBUG.LOG";
// The file written and deleted to test a log directory.
inline constexpr const char* kRelayLogDirProbe = "MMSTEST.LOG";
// Marker of the once-a-day report of a web port that cannot be opened.
inline constexpr const char* kRelaySocketErrorMarker = "MMSSOCK.ERR";
// The plain web port used when neither port is configured.
inline constexpr uint16_t kRelayDefaultWebPort = 80;

// Bytes of the status area; each has one writer.
enum RelayStatusByte : size_t {
  kRelayStopRequest = 0,   // non-zero: stop (written by any outside process)
  kRelayWebStarted = 1,    // a web listener listens
  kRelayWebPortFailed = 2, // a web port could not be opened (the relay ends)
  kRelaySmtpStarted = 3,   // the SMTP listener listens
  kRelaySmtpPortBusy = 4,  // the SMTP port cannot be bound (retried)
};

// Settings read once at start-up; a change takes effect at the next start.
struct RelaySettings {
  // [PLENKO] of PLENKO.INI, in the order they are read.
  bool debug = false;
  std::string debug_log_directory;  // always ends in '/'
  bool convert_images = true;       // the four conversions are off without converters
  bool convert_email_wav_amr = true;
  bool convert_email_bmp_jpg = true;
  bool convert_scale_to_screen = true;
  bool nokia3510_compatible = true;
  bool short_mms_notification = false;
  bool mms_notification_no_subject = false;
  bool mms_notification_no_sender = false;
  bool compact_mms_url = false;
  bool wap_push_to_external_users = false;
  bool enable_delivery_notification = true;
  bool enable_read_receipt = true;
  bool smtp_require_auth = false;
  uint32_t mms_message_size_limit = 0;  // bytes; 0 = no limit
  bool no_charge_mms_to_email = false;
  bool mm4_ack_to_source_ip = false;
  bool replace_cid_in_smil = false;
  bool remove_plus_from_email = false;
  bool enable_keep_alive = true;
  bool email_auto_smil = true;
  bool email_auto_smil_old_format = false;
  bool email_keep_smil = false;
  std::string email_auto_smil_par_text;   // "<par dur=\"3s\">"
  std::string email_auto_smil_par_image;  // "<par dur=\"5s\">"
  std::string email_auto_smil_par_video;  // "<par dur=\"11s\">"
  std::string email_auto_smil_header;     // \r and \n already turned into CR and LF
  bool email_sms_text_only = false;
  bool disable_mms_direct_delivery = false;
  bool disable_transaction_id = false;
  uint32_t mms_notification_header_max_size = 0;  // 0 = none
  std::string log_directory;  // traffic log; always ends in '/'
  std::string msisdn_header;
  std::string msisdn_header_prefix_convert;
  std::string msisdn_header_default_country_code;  // without leading '+'
  std::string msisdn_header_local_prefix = "0";
  bool msisdn_header_auto_provision = false;
  bool msisdn_header_ericsson_format = false;
  bool msisdn_header_nokia_format = false;
  bool msisdn_header_convert_to_local_number = false;
  bool msisdn_header_required_for_receive = false;
  bool msisdn_match_required_for_receive = true;
  std::string msisdn_header_dn_code;
  long msisdn_header_dn_offset_min = 0;
  long msisdn_header_dn_offset_max = 0;
  // Address lists: the items of the setting (see ParseRelayAddressList); an
  // empty list allows every peer.
  std::vector<std::string> msisdn_header_gateways;
  std::vector<std::string> admin_ip_address_list;
  std::vector<std::string> smtp_ip_address_list;
  std::vector<std::string> plenko_ip_restrict;
  long local_number_max_length = 0;
  std::string local_number_prefix;  // read only when local_number_max_length != 0
  long city_code_length = 0;
  long short_code_max_length = 5;
  long phone_number_max_length = 20;  // 0 = no limit
  std::string mms_accounting_url;
  bool mms_accounting_enable_mms_out = false;
  std::string mms_routing_url;
  // [GORVAN] of GORVAN.INI.
  bool send_long_messages_as_is = false;
  std::string sms_accounting_url;
  bool separate_user_queues = false;
  // [PLENKO] again.
  bool disable_mms_user_stats = false;
  bool disable_email_full_name_lookup = false;
  uint64_t debug_max_size = 512ull * 1048576;  // bytes; 0 = no limit
  uint8_t binary_dcs = 0xF5;                   // [GORVAN] BinaryDCS
  uint8_t default_mms_version = 0x90;          // 0x90 to 0x93 for "1.0" to "1.3"
};

// Reads the settings in start-up order. converters_present: whether the
// outside converter programs exist (else the four conversions are off and not
// read). The two log directories are write-tested with MMSTEST.LOG and fall
// back to the program directory; both come back ending in '/'.
RelaySettings ReadRelaySettings(const IniReader& relay_ini, const IniReader& gateway_ini,
                                bool converters_present, const std::string& program_dir);

// The items of an address-list setting (at most 1024 characters): ',' and ';'
// end an item, blanks at the start of an item are dropped, blanks at its end
// stay; the list ends at the first empty item.
std::vector<std::string> ParseRelayAddressList(std::string_view value);
// "1.0" to "1.3" (any case) as 0x90 to 0x93; anything else 0x90.
uint8_t ParseMmsVersionSetting(std::string_view value);

// The preferred-sender list from the outbound routes: for every sub-directory
// of vaspout_dir (not beginning with '.') whose VASP.INI has a non-empty
// [VASP] SenderAddress, "sender,route" with the sender cut at "/TYPE=";
// log receives each "preferred sender = ..." text.
std::vector<std::string> BuildPreferredSenders(const std::string& vaspout_dir,
                                               const std::function<void(const std::string&)>& log);

struct RelayState {
  // Set once to tell every thread to finish (use RequestRelayStop).
  std::atomic<bool> stop{false};

  bool ssl_available = false;
  bool server_cert_present = false;
  const SslLibrary* ssl = nullptr;

  uint16_t web_port = 0;
  uint16_t web_port_ssl = 0;

  std::string program_dir;     // no trailing '/'
  std::string ini_path;        // PLENKO.INI
  std::string gateway_ini_path;  // GORVAN.INI

  RelaySettings settings;
  // "sender,route" entries (FindSenderRoute); empty when no route names a sender.
  std::vector<std::string> preferred_senders;

  // The listeners of the SMTP and POP3 threads, which main shuts down at
  // the stop; the thread that owns a listener closes it.
  MailListenerSlot smtp_listener;
  MailListenerSlot pop3_listener;

  // Guards the reload of the outbound routing table and of the blocked-content
  // list.
  std::recursive_mutex routing_lock;

  // The message-id lock and the two counters it guards (NextMessageIdRelay,
  // NextMmsSmsCode); each counter starts from the clock on first use.
  std::mutex message_id_lock;
  bool message_id_started = false;
  uint32_t message_id = 0;
  bool mms_sms_code_started = false;
  uint16_t mms_sms_counter = 0;

  // The status area shared with the configuration pages (512 bytes), or
  // nullptr while it does not exist.
  volatile uint8_t* status_area = nullptr;

  ThreadTable& threads() { return DefaultThreadTable(); }
  std::atomic<int32_t>& running_threads() { return DefaultRunningThreadCount(); }
  void SetStatus(RelayStatusByte b, uint8_t value = 1) {
    if (status_area) status_area[b] = value;
  }
  uint8_t Status(RelayStatusByte b) const { return status_area ? status_area[b] : 0; }
};

// The process's relay state.
RelayState& Relay();
// Sets the relay's stop flag, and the process stop flag that the shared core
// helpers poll.
void RequestRelayStop();
// Whether the relay is stopping.
inline bool RelayStopping() {
  return Relay().stop.load();
}

// The relay's refused log-ins with a password (POP3, SMTP AUTH, the MM7
// server, the user pages, MM1 and EAIF posts), counted per client address and
// account in one table (core/refused_logins.h): guesses on one road slow the
// others down too. Each refusal is answered after RefusalDelay of its count
// (SMTP AUTH: or after its session's own delay when that is longer).
RefusedLogins& RelayRefusedLogins();

}  // namespace gw
