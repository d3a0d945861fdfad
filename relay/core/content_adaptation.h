// Adaptation of content to the handset that fetches it: images too large for
// its screen are scaled down, image, audio and calendar types it does not
// accept are converted or relabelled, parts that cannot be made acceptable
// are dropped together with their SMIL references, and a message still too
// large for it is replaced by a short text saying why.
//
// A stored MMS is unpacked into its text form (a header file TEMP/<id>.HDR of
// the data directory and the part directory TEMP/<id>/), adapted there, and
// compiled back into a binary MMS by the outside compose program skiffel
// beside the relay. A single download is converted into a file of its own in
// TEMP/. Converted results are opened delete-on-close and handed to the
// caller in place of the original; the working files are always removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/share_file.h"
#include "relay/core/handset_profiles.h"

namespace gw {

inline constexpr const char* kRelayComposeProgram = "skiffel";
inline constexpr const char* kPartLinePrefix = "X-TirzelMMS-Content-Location:";
// Most SMIL reference updates per message.
inline constexpr size_t kMaxSmilUpdates = 1000;
// Part file names (after the part directory) longer than this are shortened.
inline constexpr size_t kMaxPartFileName = 16;
// Longest relative part path and content type taken from a part line.
inline constexpr size_t kMaxPartPath = 260;
inline constexpr size_t kMaxPartContentType = 499;
// Largest stored message, header file, SMIL part or composed message that is
// read; a larger one is left as it is.
inline constexpr uint64_t kMaxAdaptedMessageBytes = 64u * 1024 * 1024;
inline constexpr size_t kMaxHeaderFileBytes = 1024 * 1024;
inline constexpr size_t kMaxSmilBytes = 4 * 1024 * 1024;
inline constexpr const char* kTooBigFileName = "TooBig.txt";

// The switches of the relay that adaptation follows.
struct AdaptationSettings {
  bool scale_to_screen = true;       // [PLENKO] ConvertScaleToScreen
  bool replace_cid_in_smil = false;  // [PLENKO] ReplaceCIDinSMIL
};
// The relay's own switches, as read at start-up.
AdaptationSettings RelayAdaptationSettings();

// Writes the text form of a binary MMS (header file and part directory) at
// header_path, which does not exist yet.
using MmsUnpacker =
    std::function<void(std::span<const uint8_t> pdu, const std::string& header_path)>;
// The relay's unpacking of a binary MMS.
void UnpackMmsForAdaptation(std::span<const uint8_t> pdu, const std::string& header_path);

// Adapts the open stored message to the handset described by the profile file
// (empty path: no profile, so only the size and type defaults apply). When a
// recompiled message was made, message is closed and replaced by it (a file
// deleted when closed); either way it is left at its start.
void ConvertMMSFileForUAProf(platform::ShareFile& message, const std::string& profile_path,
                             const AdaptationSettings& settings = RelayAdaptationSettings(),
                             const MmsUnpacker& unpack = UnpackMmsForAdaptation);

// Adapts one download (content_path, open as content) to the handset that
// sent request, using its Accept headers and the profile file (empty: none).
// A converted copy replaces content (deleted when closed); content_type is
// set to the type to send.
void ConvertWAPContentFileForUAProf(std::string_view request, std::string& content_type,
                                    const std::string& content_path, platform::ShareFile& content,
                                    const std::string& profile_path,
                                    const AdaptationSettings& settings = RelayAdaptationSettings());

// The step in the middle of ConvertMMSFileForUAProf: adapts an unpacked
// message (header file and part directory) in place. changed_already: the
// message counts as changed from the start; original_size: the binary
// message's size, which counts while nothing has changed. True when the
// message changed (the header file is then rewritten and the message must be
// recompiled).
bool AdaptUnpackedMessage(const std::string& header_path, const HandsetCapabilities& caps,
                          uint64_t original_size, bool changed_already);

// Applies reference updates (old file name, new name; an empty new name
// removes the element) to the src attributes of a SMIL text: a value that
// begins with the old name (ignoring case), not followed by a letter or
// digit, takes the first update that matches. True when the text changed.
bool UpdateSmilReferences(std::string& smil,
                          const std::vector<std::pair<std::string, std::string>>& updates);

}  // namespace gw
