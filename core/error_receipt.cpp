#include "core/error_receipt.h"

#include "core/spool.h"
#include "core/strings.h"
#include "platform/os/file_time.h"

namespace gw {
namespace {

// The first max characters of UTF-8 text (a character never cut in two).
std::string_view FirstChars(std::string_view text, size_t max) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) {
      if (chars == max) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

std::string ReceiptDate(const platform::LocalTime& t) {
  return StringPrintf("%02d%02d%02d%02d%02d", t.year % 100, t.month, t.day, t.hour, t.minute);
}

}  // namespace

std::string FormatDeliveryErrorReceiptText(std::string_view message_id,
                                           const platform::LocalTime& submitted,
                                           const platform::LocalTime& done, uint32_t error_code,
                                           std::string_view data) {
  return "id:" + std::string(message_id) +
         " sub:001 dlvrd:000 submit date:" + ReceiptDate(submitted) +
         " done date:" + ReceiptDate(done) +
         StringPrintf(" stat:REJECTD err:%03X text:", error_code & 0xFFF) +
         std::string(FirstChars(data, kReceiptTextChars));
}

std::string FormatDeliveryErrorReceipt(std::string_view message_id, std::string_view account,
                                       std::string_view sender, std::string_view recipient,
                                       std::string_view receipt_text) {
  SpoolText text;
  text.Section("SMS");
  text.Key("SubmittedBy", "Delivery-error-" + std::string(recipient));
  if (!account.empty()) text.Key("RouteToLocalUser", account);
  text.Key("Sender", recipient);
  text.Key("PhoneNumber", sender);
  text.EscapedKey("Data", receipt_text);
  text.Key("Binary", "0");
  text.Key("ReceiptFailed", "Yes");
  text.Key("ReceiptMessageId", message_id);
  return text.str();
}

std::optional<std::string> QueueDeliveryErrorReceipt(const std::string& failed_path,
                                                     std::string_view account,
                                                     std::string_view sender,
                                                     std::string_view recipient,
                                                     uint32_t error_code, std::string_view data) {
  const platform::LocalTime done = platform::LocalNow();
  const platform::LocalTime submitted =
      platform::ToLocalTime(platform::GetFileCreationTime(failed_path).value_or(platform::Now()));
  const std::string id = MessageIdFromPath(failed_path);
  const std::string receipt = FormatDeliveryErrorReceipt(
      id, account, sender, recipient,
      FormatDeliveryErrorReceiptText(id, submitted, done, error_code, data));
  return CreateUniqueFile(GetQueueDirectory(), "req", receipt);
}

}  // namespace gw
