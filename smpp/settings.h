// Settings of the SMPP library, read from GORVAN.INI through the settings
// library each time they are needed (only SMPP34Server is remembered).
//
// Where a setting belongs to an SMSC link, the link's section is read when the
// caller names one and [SMPP] otherwise ("link else [SMPP]"); a few fall back
// to [SMPP] when the link's value is empty, and a few are read only from a
// link's section.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/unusable_setting.h"

namespace oskelt {

inline constexpr std::string_view kSmppSection = "SMPP";
inline constexpr std::string_view kGorvanSection = "GORVAN";
inline constexpr uint8_t kTonNpiNotSet = 255;
inline constexpr int kDefaultCommandTimeout = 120;

// The three ways a link setting is read.
std::string LinkElseSmpp(std::string_view link, std::string_view key, std::string_view def = "");
std::string LinkFallbackSmpp(std::string_view link, std::string_view key);
std::string LinkOnly(std::string_view link, std::string_view key);
std::string GorvanSetting(std::string_view key, std::string_view def = "");

bool LinkElseSmppFlag(std::string_view link, std::string_view key);
// A number as reading reads it; empty or unusable (reported) gives def.
long LinkElseSmppNumber(std::string_view link, std::string_view key, gw::NumberReading reading,
                        long def);

// The settings by name.
bool DeliveryReceiptFlagOn();               // [SMPP] DeliveryReceiptFlag, low 8 bits
bool DisableDeliveryReceipt();              // [SMPP]
bool Smpp34Server();                        // [SMPP], read once per process
bool TrackSmppReceipts();                   // [GORVAN], default Yes
long MaxSmppShortCodeLen();                 // [GORVAN], default 5
bool IgnoreReceiptedMessageId();            // [GORVAN]
long SmppThrottleErrorDelay();              // [GORVAN] seconds, empty 5, 0 no pause
int CommandTimeout(std::string_view link);  // 0 reads as 120
// Two leading hexadecimal digits, else 0 (none).
uint8_t NullRemap(std::string_view link);
// SourceTON, SourceNPI, DestTON, DestNPI, BindTON, BindNPI: low 8 bits, or
// kTonNpiNotSet when empty after the fallback or no number (reported as
// unusable).
uint8_t TonNpiSetting(std::string_view link, std::string_view key);

// SMSCCharset: which character set stands for data_coding 0.
enum class SmscCharset { kDefault, kIa5, kLatin1 };
SmscCharset ParseSmscCharset(std::string_view value);

// Forgets the remembered SMPP34Server (tests).
void ResetSettingsCacheForTesting();

}  // namespace oskelt
