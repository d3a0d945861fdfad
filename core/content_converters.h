// The outside programs that adapt submitted content to the receiving phone:
// the ring-tone converter gorvanr beside the gateway, and the image programs
// identify and convert (ImageMagick) from the ImageBin directory beside it or,
// when that holds none, from the system's search path. Each routine works only
// when its program is there; otherwise the caller keeps the content as it is.
//
// The programs are started without a shell. Every file argument is passed as
// one quoted, absolute path, so no file name can add an option of its own.
// A program that runs past its time limit is stopped and its output is not
// used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

class DebugLog;
DebugLog& DefaultDebugLog();

// How long a converter may run.
inline constexpr int kConverterTimeoutMs = 300000;
// Longest converted ring tone taken back; a larger result is not used.
inline constexpr size_t kMaxConvertedRingToneBytes = 1024 * 1024;
// How much of identify's output is read.
inline constexpr size_t kImageProbeOutputMax = 2048;
// Frame files of a multi-frame conversion looked for after the first.
inline constexpr unsigned kMaxImageFrames = 9999;
// Largest converted image kept; a larger result is deleted.
inline constexpr uint64_t kMaxConvertedImageBytes = 32u * 1024 * 1024;

// File extensions of ring-tone format numbers, as source and as target.
std::string_view RingToneSourceExtension(int format);
std::string_view RingToneTargetExtension(int format);

// Runs gorvanr on the data (written to a new file of the TEMP directory with
// the source format's extension) and replaces data with what it wrote into
// its output file (target format's extension). False, with data untouched,
// when the program is missing, cannot be started, does not end in time,
// ends with a non-zero status (it could not convert the tone), leaves an
// empty output, or a file cannot be made or read; the reason goes to the
// debug log.
bool ConvertRingTone(std::vector<uint8_t>& data, int source_format, int target_format,
                     DebugLog& log = DefaultDebugLog());

// Reads identify's "%wx%h" output: blanks, decimal width, one 'x' or 'X',
// decimal height. Both 0 when either is 0 or missing.
void ParseImageSize(std::string_view text, unsigned& width, unsigned& height);

// The ImageMagick coder that reads an image of the content type ("jpeg",
// "png", "gif", "bmp" or "wbmp", parameters after ';' ignored); empty for
// any other type. Images from phones and mail are only ever read by one of
// these, named on the command line, so that content claiming to be a picture
// cannot make ImageMagick pick a vector or script format by itself (one that
// reads local files into the picture or runs a delegate program).
std::string_view ImageCoderForType(std::string_view content_type);

// Width and height of an image by identify, read as the raster format its
// content type names (none given: the format its first bytes show, JPEG,
// PNG, GIF or BMP); both 0 when they could not be learned or the type is
// none of those. The command line goes to log.
void GetImageAttributes(const std::string& image_path, std::string_view image_type,
                        unsigned& width, unsigned& height, DebugLog& log = DefaultDebugLog());

// Converts source (read as GetImageAttributes reads it) to target by
// convert, resized to fit width x height when both are non-zero, in black
// and white unless keep_colour; the target's format is that of its extension
// when it names one of the raster formats, else the source's. Nothing is
// done for a source of any other type. ImageMagick works within fixed
// memory, disk and pixel limits. A conversion that writes one file per frame
// ends with the first frame under target and the other frame files removed;
// an empty result, or one larger than kMaxConvertedImageBytes, is deleted.
// The command line goes to log. The caller checks the target file.
void ConvertImage(const std::string& source_path, std::string_view source_type,
                  const std::string& target_path, bool keep_colour, unsigned width,
                  unsigned height, DebugLog& log = DefaultDebugLog());

// For the other programs of the same kind (audio converters, compose
// programs):
// The start of a command line naming <program directory>/<directory>/<name>
// (no directory: <program directory>/<name>), else, with search_path, <name>
// found on the search path; empty when there is none. program_dir, when
// given, stands for the running program's directory.
std::string ConverterProgramCommand(std::string_view directory, std::string_view name,
                                    bool search_path, const std::string& program_dir = "");
// Whether ImageMagick's convert can be run (ImageBin or the search path).
bool ImageConverterPresent();

// The AMR converter, AudioBin/converter beside the programs.
inline constexpr const char* kAudioBinDirectory = "AudioBin";
inline constexpr const char* kAmrConverterProgram = "converter";

// Whether the programs that adapt content to a phone are installed for the
// programs of program_dir (empty: the running program's): ImageMagick's
// convert and identify (ImageBin there, else on the search path) and the
// AMR converter AudioBin/converter. The relay reads its conversion switches
// only then, and the configuration program offers them only then.
bool ConvertersPresent(const std::string& program_dir = "");
// Those of them that are missing, in that order: "convert (ImageBin or the
// search path)", "identify (ImageBin or the search path)" and
// "AudioBin/converter"; empty when all are there.
std::vector<std::string> MissingConverters(const std::string& program_dir = "");
// A file argument for such a command line: quoted, and absolute so that it
// cannot read as an option.
std::string ConverterFileArgument(const std::string& path);
// Runs the command line (output_path receives the program's output, empty:
// ours), waiting up to the converters' limit; a program still running then
// is killed. True when it ended in time.
bool RunConverterCommand(const std::string& command_line, const std::string& output_path = "");
// The same, for programs whose exit status tells success: true only when
// the program ended in time with status 0.
bool RunConverterSucceeded(const std::string& command_line, const std::string& output_path = "");

// Quotes one argument for a command line, so that it reads back as exactly
// this one argument.
std::string QuoteCommandArgument(std::string_view argument);

// Shortens the converters' time limit (tests); 0 restores it.
void SetConverterTimeoutForTesting(int timeout_ms);

}  // namespace gw
