// Narrow-band AMR speech coding by Debian's opencore-amrnb library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace audioconv {

// The AMR modes by their names "MR475", "MR515", "MR59", "MR67", "MR74",
// "MR795", "MR102" and "MR122" (0 to 7); nullopt for any other text.
std::optional<int> AmrModeByName(std::string_view name);

// An AMR file ("#!AMR\n" and the frames) of 8,000 Hz samples in the mode;
// the last frame is filled up with silence. False when there are no samples
// or more than kMaxFrames frames of them.
bool EncodeAmr(const std::vector<int16_t>& samples, int mode, std::string& file,
               std::string& error);
// The 8,000 Hz samples of the frames (each its header octet and payload).
bool DecodeAmr(const std::vector<std::string_view>& frames, std::vector<int16_t>& samples,
               std::string& error);

}  // namespace audioconv
