#include "relay/core/relay_codecs.h"

#include <unistd.h>

#include <cerrno>

#include "core/base64.h"
#include "core/debug_log.h"
#include "core/mms_content.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"

namespace gw {
namespace {

constexpr size_t kMaxProblems = 20;
constexpr size_t kPlainLineColumns = 80;

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

using platform::StartsWithNoCase;

void AppendEscaped(std::string& out, unsigned char c) {
  out.push_back('=');
  out.push_back(NibbleToHex(c >> 4));
  out.push_back(NibbleToHex(c & 0x0F));
}

bool WriteText(int fd, std::string_view text) {
  return text.empty() || WriteFileString(fd, text) == text.size();
}

// Reads lines from a file through a buffer, knowing where each line began so
// that the file can be put back there.
class PartLineReader {
 public:
  explicit PartLineReader(int fd) : fd_(fd) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    base_ = at < 0 ? 0 : static_cast<uint64_t>(at);
  }

  // The next line without its CR LF (or lone LF), at most max bytes; false
  // at the end of the file.
  bool Next(size_t max, std::string& line) {
    line.clear();
    line_start_ = base_ + pos_;
    bool any = false;
    while (line.size() < max) {
      if (pos_ == buffer_.size() && !Fill()) break;
      any = true;
      const char c = buffer_[pos_++];
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r' && line.size() < max) line.pop_back();
    return any;
  }

  // Puts the file back to the start of the last line read.
  void BackToLineStart() { ::lseek(fd_, static_cast<off_t>(line_start_), SEEK_SET); }
  // Puts the file behind what was taken.
  void Finish() { ::lseek(fd_, static_cast<off_t>(base_ + pos_), SEEK_SET); }

 private:
  bool Fill() {
    base_ += buffer_.size();
    buffer_.resize(kChunk);
    pos_ = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data(), kChunk);
      if (n < 0 && errno == EINTR) continue;
      buffer_.resize(n > 0 ? static_cast<size_t>(n) : 0);
      return n > 0;
    }
  }

  static constexpr size_t kChunk = 65536;
  int fd_;
  std::string buffer_;
  size_t pos_ = 0;
  uint64_t base_ = 0;  // file offset of buffer_[0]
  uint64_t line_start_ = 0;
};

// Runs handle(line) for each line until the end of the file (true) or a
// boundary line (false; the file is left at its start).
template <typename Handle>
bool ForEachPartLine(int in_fd, std::string_view boundary, size_t max, Handle handle) {
  PartLineReader reader(in_fd);
  std::string line;
  while (reader.Next(max, line)) {
    if (!boundary.empty() && IsBoundaryLine(line, boundary)) {
      reader.BackToLineStart();
      return false;
    }
    handle(line);
  }
  reader.Finish();
  return true;
}

}  // namespace

TransferEncoding ChooseTransferEncoding(std::string_view text) {
  size_t problems = 0;
  size_t column = 0;
  for (size_t i = 0; i < text.size() && problems < kMaxProblems; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
      } else if (problems == 0) {
        problems = 1;
      }
      column = 0;
      continue;
    }
    if (c == '.' && column == 0) return TransferEncoding::kBase64;
    ++column;
    if (c == '\t') {
      if (problems == 0) problems = 1;
    } else if (c < 0x20 || c > 0x7F) {
      ++problems;
    } else if (problems == 0 && column > kPlainLineColumns) {
      problems = 1;
    }
  }
  if (problems == 0) return TransferEncoding::k7Bit;
  return problems < kMaxProblems ? TransferEncoding::kQuotedPrintable : TransferEncoding::kBase64;
}

std::string EncodeQuotedPrintable(std::string_view data, bool escape_leading_dot) {
  std::string out;
  out.reserve(data.size() + data.size() / 4 + 8);
  size_t count = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
      out += "\r\n";
      count = 0;
      continue;
    }
    if (c == '.' && count == 0 && escape_leading_dot) {
      AppendEscaped(out, c);
    } else if ((c >= 0x20 && c <= 0x7F && c != '=') || c == 0x1B) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
    if (++count == kQuotedPrintableLineBytes && i + 1 < data.size() && data[i + 1] != '\r' &&
        data[i + 1] != '\n') {
      out += "=\r\n";
      count = 0;
    }
  }
  return out;
}

bool WriteQuotedPrintable(int fd, std::string_view data) {
  return WriteText(fd, EncodeQuotedPrintable(data, true));
}

std::string EncodeBase64Lines(std::span<const uint8_t> data) {
  const std::string flat = EncodeBase64Buffer(data);
  constexpr size_t kLine = kBase64GroupsPerLine * 4;
  std::string out;
  out.reserve(flat.size() + 2 * (flat.size() / kLine) + 2);
  for (size_t at = 0; at < flat.size(); at += kLine) {
    const size_t n = std::min(kLine, flat.size() - at);
    out.append(flat, at, n);
    if (n == kLine) out += "\r\n";
  }
  return out;
}

bool WriteBase64(int fd, std::span<const uint8_t> data) {
  return WriteText(fd, EncodeBase64Lines(data));
}

bool IsBoundaryLine(std::string_view line, std::string_view boundary) {
  if (boundary.empty() || !StartsWithNoCase(line, boundary)) return false;
  std::string_view rest = line.substr(boundary.size());
  if (rest.starts_with("--")) rest.remove_prefix(2);
  return rest.find_first_not_of(' ') == std::string_view::npos;
}

bool IsClosingBoundaryLine(std::string_view line, std::string_view boundary) {
  return !boundary.empty() && StartsWithNoCase(line, boundary) &&
         line.substr(boundary.size()).starts_with("--");
}

int DecodeBase64PartToFile(int in_fd, int out_fd, std::string_view boundary) {
  std::string carry;  // characters of an incomplete group
  const bool at_end = ForEachPartLine(in_fd, boundary, kBase64PartLineMax, [&](std::string_view line) {
    if (line.empty()) return;
    carry.append(line);
    const size_t whole = carry.size() / 4 * 4;
    std::string bytes;
    for (size_t g = 0; g < whole; g += 4) {
      uint8_t v[4];
      for (int k = 0; k < 4; ++k) v[k] = Base64DigitValue(carry[g + k]);
      if (v[0] == kNotBase64 || v[1] == kNotBase64) continue;
      bytes.push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
      if (v[2] == kNotBase64) continue;
      bytes.push_back(static_cast<char>(((v[1] & 0x0F) << 4) | (v[2] >> 2)));
      if (v[3] == kNotBase64) continue;
      bytes.push_back(static_cast<char>(((v[2] & 0x03) << 6) | v[3]));
    }
    carry.erase(0, whole);
    WriteText(out_fd, bytes);
  });
  return at_end ? 1 : 0;
}

int DecodeQuotedPrintablePartToFile(int in_fd, int out_fd, std::string_view boundary) {
  ForEachPartLine(in_fd, boundary, kQuotedPrintablePartLineMax, [&](std::string_view view) {
    std::string line(view);
    const bool soft = !line.empty() && line.back() == '=';
    if (soft) line.pop_back();
    DecodeQuotedPrintableInPlace(line);
    if (!soft) line += "\r\n";
    WriteText(out_fd, line);
  });
  return 0;
}

int CopyPartToFile(int in_fd, int out_fd, std::string_view boundary) {
  ForEachPartLine(in_fd, boundary, kCopyPartLineMax, [&](std::string_view line) {
    std::string out(line);
    out += "\r\n";
    WriteText(out_fd, out);
  });
  return 0;
}

size_t DecodeQuotedPrintableInPlace(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
      out.push_back(static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2])));
      i += 2;
    } else if (i + 1 < text.size() && text[i + 1] == '\r') {
      i += (i + 2 < text.size() && text[i + 2] == '\n') ? 2 : 1;
    } else if (i + 1 < text.size() && text[i + 1] == '\n') {
      i += 1;
    } else {
      out.push_back('=');
    }
  }
  text.swap(out);
  return text.size();
}

bool IsDigitStringRelay(std::string_view address) {
  if (address.starts_with('+')) address.remove_prefix(1);
  if (address.empty()) return false;
  const size_t type = FindTextNoCase(address, "/TYPE=");
  for (char c : address.substr(0, type)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace gw
