// Texts the relay shows to phone users, translatable in the [TranslateText]
// section of PLENKO.INI (the English text is the key and the default), and
// [PLENKO] settings that pages and message builders read often.
//
// A translatable text is read once, at its first use, and kept for the rest
// of the run; the size given with the first call is the longest value taken.
// A cached setting is kept once it has been read non-empty; an empty one is
// read again at every call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gw {

std::string TranslateMultimediaMessage(size_t size);
std::string TranslateSubject(size_t size);
std::string TranslateFrom(size_t size);
std::string TranslateDownloadImage(size_t size);
std::string TranslateDownloadAudio(size_t size);
std::string TranslateDownloadVideo(size_t size);
std::string TranslateDownloadFile(size_t size);
std::string TranslateDownloadAsMms(size_t size);
std::string TranslateNotAvailableOnAllPhones(size_t size);
std::string TranslateReply(size_t size);
std::string TranslateReplyText(size_t size);
std::string TranslateSendReply(size_t size);
std::string TranslateCancel(size_t size);

std::string GetSystemTitle();        // SystemTitle, up to 49 characters
std::string GetCancelRedirectURL();  // CancelRedirectURL, up to 149
std::string GetDomainName();         // DomainName, up to 149
std::string GetHostName();           // HostName, up to 149
// The relay's name in message ids, mail headers and greetings:
// GetHostName(), or while that is empty this machine's own name, as the
// URLs of its messages name it (RelayHostNameOrMachine).
std::string GetOwnHostName();
// A stored message's id: its store path (YYYYMMDD/HH/XXXXXXXX), "@" and
// GetOwnHostName(); a path that holds an "@" is the id as it stands. The
// phone's m-send-conf, the retrieved message, its reports and the MM7
// answers all carry this one id.
std::string StoreMessageId(std::string_view store_path);
std::string GetWapGatewayIP();       // MMSWAPGatewayIP, up to 149
std::string GetTestMMSURL();         // TestMMSURL, up to 149

// Forgets every kept text and setting (tests).
void ResetRelayTextCacheForTesting();

}  // namespace gw
