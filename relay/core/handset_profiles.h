// What the relay learns about a receiving handset, and the outside programs
// that convert content for it.
//
// Handsets name their UAProf document (an RDF/XML capability profile) by URL
// in their requests; the relay keeps a copy of each in UAPROF/ beside the
// program (UAPROF/UAPROF.INI [LocalProfile] maps URLs to cached files) and
// maps User-Agent texts to profile files through UAPROF/UAMAP.INI [UAMap].
// Profiles are read as text: an element is found by its name followed by
// '>', ignoring case, anywhere in the document (a namespace prefix allowed).
//
// Audio is converted by SoX (AudioBin/sox beside the program, else sox on
// the search path), which resamples WAV before AMR encoding, and by the AMR
// converter AudioBin/converter ("wav2amr" and "amr2wav"). Images go through
// ImageMagick (core/content_converters.h). Every converter is bounded in time
// and its output in size; callers learn the outcome from the output file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/content_converters.h"
#include "core/http_client.h"

namespace gw {

// SoX, AudioBin/sox or on the search path (the AMR converter's names are in
// core/content_converters.h).
inline constexpr const char* kSoxProgram = "sox";
// Largest converted audio file kept; a larger result is deleted.
inline constexpr uint64_t kMaxConvertedAudioBytes = 32u * 1024 * 1024;

inline constexpr const char* kUaProfDirectory = "UAPROF";
inline constexpr const char* kUaProfIniName = "UAPROF.INI";
inline constexpr const char* kUaMapIniName = "UAMAP.INI";
// Largest profile document fetched or read.
inline constexpr size_t kMaxUaProfBytes = 1024 * 1024;
// Longest cached file name taken from [LocalProfile].
inline constexpr size_t kMaxUaProfFileName = 259;
// Longest file name taken from [UAMap].
inline constexpr size_t kMaxUaMapFileName = 499;
// Most bytes of [UAMap] key names looked at.
inline constexpr size_t kMaxUaMapKeyBytes = 8192;
// Longest [PLENKO] UAProfProxy.
inline constexpr size_t kMaxUaProfProxy = 249;
// Longest item of an Accept header.
inline constexpr size_t kMaxAcceptItem = 500;
// Longest item of a profile list element.
inline constexpr size_t kMaxProfileListItem = 2047;
// Most entries of a handset's accept list.
inline constexpr size_t kMaxAcceptListEntries = 1000;

// ---- Converters ----

// Resamples the WAV to 16-bit 8,000 Hz by SoX into a scratch file of TEMP/
// (skipped when SoX is missing or leaves nothing), then encodes it as AMR at
// 10.2 kbit/s with the AMR converter into amr_path. The scratch file is
// removed.
void ConvertWAVtoAMR(const std::string& wav_path, const std::string& amr_path);
// Decodes the AMR file into wav_path with the AMR converter.
void ConvertAMRtoWAV(const std::string& amr_path, const std::string& wav_path);

// The file's size (its low 32 bits), 0 when it does not exist.
uint32_t GetFileSizeByName(const std::string& path);

// ---- Reading profiles ----

// The offset just behind the first "<name>>" in the profile (ignoring case;
// the name may end a longer one), npos when absent.
size_t FindProfileElement(std::string_view profile, std::string_view name);

// The handset's image size limit: with scale_to_screen the value of
// ScreenSize first and MmsMaxImageResolution when that gives no size, else
// the other way round. Values read "<width>x<height>" after blanks; both 0
// when neither gives both numbers.
void GetUaProfImageResolution(std::string_view profile, bool scale_to_screen, unsigned& width,
                              unsigned& height);

// True when the text begins with the closing tag of the element: "</" and
// the name, or "</", a prefix up to ':' and the name (names compared ignoring
// case, as a prefix).
bool IsClosingTag(std::string_view text, std::string_view element);

// Appends the items of the element's list (its text runs up to its closing
// tag, markup passed over, trailing blanks trimmed) while the list holds
// fewer than max entries; each item is logged under routine.
void ReadProfileList(std::string_view profile, std::string_view element,
                     std::vector<std::string>& list, size_t max, std::string_view routine);

// Appends the content types of every Accept header of the request's header
// block (parameters left out, folded lines followed) while the list holds
// fewer than max entries; each is logged.
void ParseAcceptHeaderToArray(std::string_view request, std::vector<std::string>& list, size_t max);

// What a handset can take, gathered from its profile (and, for downloads,
// its request).
struct HandsetCapabilities {
  std::vector<std::string> accept;  // empty: every type (MMS); nothing adapted (download)
  unsigned max_width = 0;           // 0 x 0: no limit
  unsigned max_height = 0;
  bool colour = true;
  bool max_message_size_given = false;
  uint32_t max_message_size = 0;  // 0: no limit
};
enum class ProfileUse { kMms, kDownload };
// Reads the capabilities from the profile: the accept list from
// MmsCcppAccept (MMS) or CcppAccept (download), then
// DownloadableSoftwareSupport, appended to caps.accept; the image size
// limit; ColorCapable (a value beginning 'N' means black and white); and, for
// MMS, MmsMaxMessageSize. Lines are logged under routine.
void ReadHandsetCapabilities(std::string_view profile, ProfileUse use, bool scale_to_screen,
                             HandsetCapabilities& caps, std::string_view routine);

// ---- Finding profiles ----

// The text with every '=' written as the four characters \x3D (INI keys
// cannot hold '=').
std::string EscapeEqualsForIniKey(std::string_view text);

// Fetches a profile with the client: true with the body of a successful
// answer. proxy is "host[:port]" or empty.
using ProfileFetcher = std::function<bool(std::string_view url, std::string_view proxy,
                                          const UrlClientContext& client, std::string& body)>;
// The fetcher used by default: an HTTP GET, bounded in time and size.
bool FetchUaProf(std::string_view url, std::string_view proxy, const UrlClientContext& client,
                 std::string& body);

// The full path of the local copy of the profile at url: the cached file
// named in UAPROF.INI when it exists, else the profile fetched (through
// [PLENKO] UAProfProxy when set), stored under UAPROF/ by the URL's last path
// piece (or a new unique .xml name when that is unusable or taken) and
// recorded in UAPROF.INI. Empty when nothing could be had.
//
// requester is the dotted address of the handset whose request named the
// profile. Any handset can name any URL, so for one that is not this machine
// the profile is fetched as an outside requester's (IsOutsideRequester,
// core/http_client.h): never from this host (its loopback, link-local or
// unspecified addresses, nor any address of its interfaces), redirects
// included.
std::string GetLocalUaProfFile(std::string_view url, std::string_view requester,
                               const ProfileFetcher& fetch = FetchUaProf);

// The full path of the profile file that UAMAP.INI maps the User-Agent to:
// the first key (in file order) that the User-Agent contains, ignoring case,
// and whose file exists; else the first key beginning with '*' whose file
// exists; else empty.
std::string FindUaProfByUserAgent(std::string_view user_agent);

}  // namespace gw
