#include "core/content_converters.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/debug_log.h"
#include "core/spool.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/process.h"
#include "platform/os/program_dir.h"
#include "platform/os/share_file.h"

namespace gw {
namespace {

constexpr const char* kRingToneConverter = "gorvanr";
constexpr const char* kImageBin = "ImageBin";
// How long a stopped converter is waited for once it has been killed.
constexpr int kKilledWaitMs = 5000;

std::atomic<int> g_timeout_ms{kConverterTimeoutMs};

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The program found along PATH.
std::optional<std::string> SearchPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  while (!path.empty()) {
    const size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view{} : path.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;  // only absolute entries
    std::string candidate = platform::JoinPath(dir, name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

// A path that cannot be read as an option or a coder prefix: absolute.
std::string Absolute(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return ec ? "./" + path : abs.string();
}

// The start of a command line naming the program; empty when the program
// cannot be named on one (a quote in its path).
std::string ProgramCommand(const std::string& program) {
  if (program.find('"') != std::string::npos) return {};
  return "\"" + program + "\"";
}

// The start of the command line of an image program: ImageBin/<name> beside
// the gateway, else <name> on the search path, else ImageMagick's single
// "magick" program (which takes identify as its first word). Empty when none
// is there.
std::string ImageProgramCommand(std::string_view name, const std::string& program_dir = "") {
  std::string command = ConverterProgramCommand(kImageBin, name, true, program_dir);
  if (!command.empty()) return command;
  if (std::optional<std::string> magick = SearchPath("magick")) {
    std::string command = ProgramCommand(*magick);
    if (command.empty()) return command;
    return name == "convert" ? command : command + " " + std::string(name);
  }
  return {};
}

// What ImageMagick may use for one picture: a phone's picture needs far
// less, and a hostile one (a huge declared size) fails instead of eating
// the machine.
constexpr const char* kImageLimits =
    "-limit memory 256MiB -limit map 512MiB -limit disk 1GiB -limit area 128MP "
    "-limit width 16KP -limit height 16KP";

// The coder of a raster image by its first bytes; empty when it shows none
// of those we read.
std::string_view SniffImageCoder(const std::string& path) {
  std::optional<platform::ShareFile> file = platform::ShareFile::OpenRead(path);
  if (!file) return {};
  char head[8] = {};
  size_t got = 0;
  while (got < sizeof(head)) {
    const ssize_t n = file->Read(head + got, sizeof(head) - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const std::string_view h(head, got);
  if (h.starts_with("\xFF\xD8\xFF")) return "jpeg";
  if (h.starts_with("\x89PNG\r\n\x1A\n")) return "png";
  if (h.starts_with("GIF87a") || h.starts_with("GIF89a")) return "gif";
  if (h.starts_with("BM")) return "bmp";
  return {};
}

// The coder an image is read with: that of its declared type, or, with no
// type, that of its content.
std::string_view SourceImageCoder(const std::string& path, std::string_view type) {
  return type.empty() ? SniffImageCoder(path) : ImageCoderForType(type);
}

// The coder a converted image is written with: the one its extension names,
// else the source's.
std::string_view TargetImageCoder(const std::string& path, std::string_view source_coder) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return source_coder;
  const std::string_view ext = std::string_view(path).substr(dot + 1);
  for (const auto& [name, coder] :
       {std::pair{"jpg", "jpeg"}, std::pair{"jpeg", "jpeg"}, std::pair{"jpe", "jpeg"},
        std::pair{"png", "png"}, std::pair{"gif", "gif"}, std::pair{"bmp", "bmp"},
        std::pair{"wbmp", "wbmp"}, std::pair{"otb", "otb"}}) {
    if (platform::EqualsNoCase(ext, name)) return coder;
  }
  return source_coder;
}

// A file argument of an image program that reads or writes it by the coder.
std::string ImageFileArgument(std::string_view coder, const std::string& path) {
  return QuoteCommandArgument(std::string(coder) + ":" + Absolute(path));
}

enum class RunOutcome { kNotStarted, kEnded, kTimedOut };

// Runs the command line, waiting up to the converters' limit; a program still
// running then is killed. exit_code receives the status of one that ended.
RunOutcome RunConverter(const std::string& command_line, const std::string& output_path,
                        int* exit_code = nullptr) {
  platform::ProcessOptions options;
  options.output_path = output_path;
  // Whatever the converter starts (ImageMagick's delegates, a script's
  // programs) goes with it when it is stopped.
  options.own_group = true;
  std::optional<platform::ChildProcess> child =
      platform::ChildProcess::Start(command_line, options);
  if (!child) return RunOutcome::kNotStarted;
  const platform::ChildProcess::WaitResult result = child->Wait(g_timeout_ms.load());
  if (result.state == platform::ChildProcess::State::kStillRunning) {
    ::kill(-child->pid(), SIGKILL);
    child->Wait(kKilledWaitMs);
    return RunOutcome::kTimedOut;
  }
  if (result.state != platform::ChildProcess::State::kExited) return RunOutcome::kNotStarted;
  if (exit_code) *exit_code = result.exit_code;
  return RunOutcome::kEnded;
}

// The name of frame n of a conversion into target that wrote one file per
// frame: "<target>.<n>", or ImageMagick's "<stem>-<n><extension>".
std::string FrameName(const std::string& target, bool dotted, unsigned n) {
  if (dotted) return target + "." + std::to_string(n);
  const size_t slash = target.rfind('/');
  const size_t dot = target.rfind('.');
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  if (!has_ext) return target + "-" + std::to_string(n);
  return target.substr(0, dot) + "-" + std::to_string(n) + target.substr(dot);
}

}  // namespace

std::string_view RingToneSourceExtension(int format) {
  switch (format) {
    case 1:
      return "rtl";
    case 2:
      return "imy";
    default:
      return "mid";
  }
}

std::string_view RingToneTargetExtension(int format) {
  switch (format) {
    case 2:
      return "imy";
    case 4:
    case 7:
      return "nok";
    default:
      return "mid";
  }
}

std::string QuoteCommandArgument(std::string_view argument) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

void SetConverterTimeoutForTesting(int timeout_ms) {
  g_timeout_ms.store(timeout_ms > 0 ? timeout_ms : kConverterTimeoutMs);
}

bool ConvertRingTone(std::vector<uint8_t>& data, int source_format, int target_format,
                     DebugLog& log) {
  const std::string program = platform::ProgramPath(kRingToneConverter);
  if (!IsExecutableFile(program)) {
    log.Write("ConvertRingTone", "No ring-tone converter " + program);
    return false;
  }
  const std::string command = ProgramCommand(Absolute(program));
  if (command.empty()) return false;

  const std::string temp = ProgramDirectory() + "TEMP/";
  platform::EnsureDirectory(temp);
  const std::optional<std::string> input =
      CreateUniqueFile(temp, RingToneSourceExtension(source_format),
                       std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!input) return false;
  bool converted = false;
  if (std::optional<std::string> output =
          CreateUniqueFile(temp, RingToneTargetExtension(target_format), "")) {
    const std::string line = command + " vizizuz " + QuoteCommandArgument(Absolute(*input)) + " " +
                             QuoteCommandArgument(Absolute(*output));
    int status = -1;
    const RunOutcome outcome = RunConverter(line, "", &status);
    if (outcome == RunOutcome::kEnded && status == 0) {
      if (std::optional<platform::ShareFile> result = platform::ShareFile::OpenRead(*output)) {
        std::optional<std::string> bytes = result->ReadWhole(kMaxConvertedRingToneBytes);
        if (bytes && !bytes->empty()) {
          data.assign(bytes->begin(), bytes->end());
          converted = true;
        } else {
          log.Write("ConvertRingTone", bytes ? "The converter wrote nothing: " + line
                                             : "The converter's output is unreadable or too "
                                               "large: " +
                                                   line);
        }
      }
    } else if (outcome == RunOutcome::kEnded) {
      log.Write("ConvertRingTone",
                StringPrintf("The converter ended with status %d: ", status) + line);
    } else {
      log.Write("ConvertRingTone", (outcome == RunOutcome::kTimedOut
                                        ? "The converter did not end in time and was stopped: "
                                        : "The converter could not be started: ") +
                                       line);
    }
    platform::DeleteFileShared(*output);
  }
  platform::DeleteFileShared(*input);
  return converted;
}

void ParseImageSize(std::string_view text, unsigned& width, unsigned& height) {
  width = height = 0;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  auto number = [&](unsigned& out) {
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      value = std::min<uint64_t>(value * 10 + static_cast<unsigned>(text[i] - '0'), 0xFFFFFFFFu);
    }
    out = static_cast<unsigned>(value);
  };
  number(width);
  if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
    ++i;
    number(height);
  }
  if (width == 0 || height == 0) width = height = 0;
}

std::string ConverterProgramCommand(std::string_view directory, std::string_view name,
                                    bool search_path, const std::string& program_dir) {
  const std::string relative =
      directory.empty() ? std::string(name) : std::string(directory) + "/" + std::string(name);
  const std::string own = program_dir.empty() ? platform::ProgramPath(relative)
                                              : platform::JoinPath(program_dir, relative);
  if (IsExecutableFile(own)) return ProgramCommand(Absolute(own));
  if (!search_path) return {};
  if (std::optional<std::string> found = SearchPath(name)) return ProgramCommand(*found);
  return {};
}

bool ImageConverterPresent() {
  return !ImageProgramCommand("convert").empty();
}

bool ConvertersPresent(const std::string& program_dir) {
  return MissingConverters(program_dir).empty();
}

std::vector<std::string> MissingConverters(const std::string& program_dir) {
  std::vector<std::string> missing;
  for (const char* name : {"convert", "identify"}) {
    if (ImageProgramCommand(name, program_dir).empty()) {
      missing.push_back(std::string(name) + " (" + kImageBin + " or the search path)");
    }
  }
  if (ConverterProgramCommand(kAudioBinDirectory, kAmrConverterProgram, false, program_dir)
          .empty()) {
    missing.push_back(std::string(kAudioBinDirectory) + "/" + kAmrConverterProgram);
  }
  return missing;
}

std::string ConverterFileArgument(const std::string& path) {
  return QuoteCommandArgument(Absolute(path));
}

bool RunConverterCommand(const std::string& command_line, const std::string& output_path) {
  return RunConverter(command_line, output_path) == RunOutcome::kEnded;
}

bool RunConverterSucceeded(const std::string& command_line, const std::string& output_path) {
  int status = -1;
  return RunConverter(command_line, output_path, &status) == RunOutcome::kEnded && status == 0;
}

std::string_view ImageCoderForType(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  for (const auto& [name, coder] :
       {std::pair{"image/jpeg", "jpeg"}, std::pair{"image/jpg", "jpeg"},
        std::pair{"image/pjpeg", "jpeg"}, std::pair{"image/png", "png"},
        std::pair{"image/x-png", "png"}, std::pair{"image/gif", "gif"},
        std::pair{"image/bmp", "bmp"}, std::pair{"image/x-bmp", "bmp"},
        std::pair{"image/x-ms-bmp", "bmp"}, std::pair{"image/vnd.wap.wbmp", "wbmp"}}) {
    if (platform::EqualsNoCase(type, name)) return coder;
  }
  return {};
}

void GetImageAttributes(const std::string& image_path, std::string_view image_type,
                        unsigned& width, unsigned& height, DebugLog& log) {
  width = height = 0;
  const std::string command = ImageProgramCommand("identify");
  if (command.empty()) return;
  const std::string_view coder = SourceImageCoder(image_path, image_type);
  if (coder.empty()) {
    log.Write("GetImageAttributes", "Not a picture of a format read here: " + image_path);
    return;
  }
  // One line per frame, so that the first frame's size is read alone.
  const std::string line = command + " " + kImageLimits + " -format \"%wx%h\\n\" " +
                           ImageFileArgument(coder, image_path);
  log.Write("GetImageAttributes", line);
  const std::optional<std::string> output = CreateUniqueFile(ProgramDirectory(), "tmp", "");
  if (!output) return;
  if (RunConverter(line, *output) == RunOutcome::kEnded) {
    if (std::optional<platform::ShareFile> file = platform::ShareFile::OpenRead(*output)) {
      char buffer[kImageProbeOutputMax];
      size_t got = 0;
      while (got < sizeof(buffer)) {
        const ssize_t n = file->Read(buffer + got, sizeof(buffer) - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      const std::string_view text(buffer, got);
      log.Write("GetImageAttributes", text);
      ParseImageSize(text, width, height);
    }
  }
  platform::DeleteFileShared(*output);
}

namespace {

// Deletes a converted file larger than the limit.
void DropOversized(const std::string& path, uint64_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > limit) {
    platform::DeleteFileShared(path);
  }
}

// Deletes an empty file: convert leaves one when it fails on a picture it
// began to read.
void DropEmpty(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    platform::DeleteFileShared(path);
  }
}

}  // namespace

void ConvertImage(const std::string& source_path, std::string_view source_type,
                  const std::string& target_path, bool keep_colour, unsigned width,
                  unsigned height, DebugLog& log) {
  const std::string command = ImageProgramCommand("convert");
  if (command.empty()) return;
  const std::string_view coder = SourceImageCoder(source_path, source_type);
  if (coder.empty()) {
    log.Write("ConvertImage", "Not a picture of a format read here: " + source_path);
    return;
  }
  const std::string target = Absolute(target_path);
  std::string line = command + " " + kImageLimits + " " + ImageFileArgument(coder, source_path) + " ";
  if (width != 0 && height != 0) line += StringPrintf("-resize %ux%u ", width, height);
  if (!keep_colour) line += " -monochrome ";
  line += ImageFileArgument(TargetImageCoder(target, coder), target);
  log.Write("ConvertImage", line);

  const RunOutcome outcome = RunConverter(line, "");
  if (outcome == RunOutcome::kTimedOut) {
    // Whatever a stopped converter left is not a finished image.
    platform::DeleteFileShared(target);
    return;
  }
  if (Exists(target)) {
    DropOversized(target, kMaxConvertedImageBytes);
    DropEmpty(target);
    return;
  }
  for (bool dotted : {true, false}) {
    if (!Exists(FrameName(target, dotted, 0))) continue;
    platform::RenameFileShared(FrameName(target, dotted, 0), target);
    if (!Exists(target)) return;
    for (unsigned n = 1; n <= kMaxImageFrames; ++n) {
      const std::string frame = FrameName(target, dotted, n);
      if (!Exists(frame)) break;
      platform::DeleteFileShared(frame);
    }
    DropOversized(target, kMaxConvertedImageBytes);
    DropEmpty(target);
    return;
  }
}

}  // namespace gw
