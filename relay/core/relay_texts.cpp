#include "relay/core/relay_texts.h"

#include <map>
#include <mutex>
#include <string_view>

#include "core/ini.h"

namespace gw {
namespace {

// Texts and settings kept for the run, by key.
struct TextCache {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> translated;
  std::map<std::string, std::string, std::less<>> settings;
};

TextCache& Cache() {
  static TextCache cache;
  return cache;
}

std::string Translated(std::string_view english, size_t size) {
  TextCache& c = Cache();
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (auto it = c.translated.find(english); it != c.translated.end()) return it->second;
  }
  // Read outside the lock; two first callers read the same text.
  std::string value = RelayIniString("TranslateText", english, english, size + 1);
  std::lock_guard<std::mutex> lock(c.mu);
  return c.translated.try_emplace(std::string(english), std::move(value)).first->second;
}

std::string CachedSetting(std::string_view key, size_t buffer) {
  TextCache& c = Cache();
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (auto it = c.settings.find(key); it != c.settings.end()) return it->second;
  }
  std::string value = RelayIniString("PLENKO", key, "", buffer);
  if (value.empty()) return value;
  std::lock_guard<std::mutex> lock(c.mu);
  return c.settings.try_emplace(std::string(key), std::move(value)).first->second;
}

}  // namespace

std::string TranslateMultimediaMessage(size_t size) {
  return Translated("Multimedia Message", size);
}
std::string TranslateSubject(size_t size) {
  return Translated("Subject", size);
}
std::string TranslateFrom(size_t size) {
  return Translated("From", size);
}
std::string TranslateDownloadImage(size_t size) {
  return Translated("Download image", size);
}
std::string TranslateDownloadAudio(size_t size) {
  return Translated("Download audio", size);
}
std::string TranslateDownloadVideo(size_t size) {
  return Translated("Download video", size);
}
std::string TranslateDownloadFile(size_t size) {
  return Translated("Download file", size);
}
std::string TranslateDownloadAsMms(size_t size) {
  return Translated("Download as an MMS Message", size);
}
std::string TranslateNotAvailableOnAllPhones(size_t size) {
  return Translated("(not available on all phones)", size);
}
std::string TranslateReply(size_t size) {
  return Translated("Reply", size);
}
std::string TranslateReplyText(size_t size) {
  return Translated("Reply Text", size);
}
std::string TranslateSendReply(size_t size) {
  return Translated("Send Reply", size);
}
std::string TranslateCancel(size_t size) {
  return Translated("Cancel", size);
}

std::string GetSystemTitle() {
  return CachedSetting("SystemTitle", 50);
}
std::string GetCancelRedirectURL() {
  return CachedSetting("CancelRedirectURL", 150);
}
std::string GetDomainName() {
  return CachedSetting("DomainName", 150);
}
std::string GetHostName() {
  return CachedSetting("HostName", 150);
}
std::string GetOwnHostName() {
  return RelayHostNameOrMachine(GetHostName());
}
std::string StoreMessageId(std::string_view store_path) {
  std::string id(store_path);
  if (id.find('@') == std::string::npos) id += "@" + GetOwnHostName();
  return id;
}
std::string GetWapGatewayIP() {
  return CachedSetting("MMSWAPGatewayIP", 150);
}
std::string GetTestMMSURL() {
  return CachedSetting("TestMMSURL", 150);
}

void ResetRelayTextCacheForTesting() {
  TextCache& c = Cache();
  std::lock_guard<std::mutex> lock(c.mu);
  c.translated.clear();
  c.settings.clear();
}

}  // namespace gw
