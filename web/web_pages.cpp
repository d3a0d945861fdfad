#include "web/web_pages.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

#include "core/file_lines.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/template.h"
#include "platform/os/dir_list.h"
#include "platform/os/file_cache.h"
#include "platform/os/program_dir.h"
#include "platform/os/share_file.h"
#include "web/submission.h"

namespace gw {
namespace {

constexpr std::string_view kContinueTag = "@@ContinueURL@@";
constexpr std::string_view kSubmitInfoTag = "@@SubmitInfo@@";
constexpr std::string_view kCreditsTag = "@@AvailableCredits@@";

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The site's files come from a system that ignores case in names.
std::string ResolveNoCase(const std::string& base, std::string_view relative) {
  return platform::ResolvePathNoCase(base, relative);
}

std::optional<std::string> ReadSiteFile(const std::string& path) {
  if (!IsRegularFile(path)) return std::nullopt;
  std::optional<platform::ShareFile> file = platform::ShareFile::OpenRead(path);
  if (!file) return std::nullopt;
  return file->ReadWhole(kWebSiteFileMax);
}

std::string BuiltInResultPage(std::string_view continue_url,
                              const std::vector<std::string>& answers) {
  std::string link = "<a href=\"@@ContinueURL@@\">Continue</a>";
  ReplaceTagUrlEncoded(link, kContinueTag, continue_url);
  std::string page = PageHead("HTTP/1.0 200 OK");
  page +=
      "<HTML>\r\n"
      "<HEAD><TITLE>Message Submitted</TITLE></HEAD>\r\n"
      "<BODY>\r\n"
      "<p>Message Submitted<p>\r\n";
  page += link + "\r\n";
  for (const std::string& answer : answers) page += HtmlEscape(answer) + "\r\n";
  page += "<p>\r\n</BODY></HTML>\r\n";
  return page;
}

struct Block {
  std::string_view start;
  std::string_view end;
  bool shown;
  bool credits;
};

void ApplyBlock(std::string& page, const Block& b, int32_t credits) {
  size_t from = 0;
  for (;;) {
    size_t start = FindTextNoCase(std::string_view(page).substr(from), b.start);
    if (start == std::string::npos) return;
    start += from;
    const size_t content = start + b.start.size();
    size_t end = FindTextNoCase(std::string_view(page).substr(content), b.end);
    if (end == std::string::npos) {
      page.erase(start, b.start.size());
      from = start;
      continue;
    }
    end += content;
    if (!b.shown) {
      page.erase(start, end + b.end.size() - start);
      from = start;
      continue;
    }
    if (b.credits) {
      size_t tag =
          FindTextNoCase(std::string_view(page).substr(content, end - content), kCreditsTag);
      if (tag != std::string::npos) {
        const std::string value = StringPrintf("%d", credits);
        page.replace(content + tag, kCreditsTag.size(), value);
        end = end - kCreditsTag.size() + value.size();
      }
    }
    page.erase(end, b.end.size());
    page.erase(start, b.start.size());
    from = start;
  }
}

// Where the result page's template is (or would be): looked up again once a
// second, not by listing the program directory for every answer.
std::string SubmitOkTemplatePath() {
  static std::mutex mu;
  static std::string directory;
  static std::string path;
  static std::chrono::steady_clock::time_point looked{};
  const std::string program = platform::GetProgramDirectory();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu);
  if (program != directory || now - looked >= std::chrono::seconds(1)) {
    path = ResolveNoCase(program, kSubmitOkTemplate);
    directory = program;
    looked = now;
  }
  return path;
}

// The result page's template as lines, each with the one placeholder it is
// answered by ("@@ContinueURL@@" first).
struct TemplateLine {
  enum Kind { kPlain, kContinueUrl, kSubmitInfo };
  Kind kind = kPlain;
  std::string text;
};
struct ResultTemplate {
  std::shared_ptr<const std::string> bytes;  // what the lines were cut from
  std::vector<TemplateLine> lines;
};

std::shared_ptr<const ResultTemplate> ParseResultTemplate(
    std::shared_ptr<const std::string> bytes) {
  auto parsed = std::make_shared<ResultTemplate>();
  std::string line;
  size_t pos = 0;
  while (ReadTextLine(*bytes, pos, line, kTemplateLineMax + 1)) {
    TemplateLine::Kind kind = TemplateLine::kPlain;
    if (FindTemplateTag(line, kContinueTag) != std::string::npos) {
      kind = TemplateLine::kContinueUrl;
    } else if (FindTemplateTag(line, kSubmitInfoTag) != std::string::npos) {
      kind = TemplateLine::kSubmitInfo;
    }
    parsed->lines.push_back(TemplateLine{kind, line});
  }
  parsed->bytes = std::move(bytes);
  return parsed;
}

// The result page's template, read once and kept while the file stays as it
// was: an answer costs one look at the file, and an edit shows on the next
// answer. nullptr when there is none.
std::shared_ptr<const ResultTemplate> SubmitOkTemplate() {
  static platform::FileCache files(4, 4 * kWebSiteFileMax);
  static std::mutex mu;
  static std::shared_ptr<const ResultTemplate> parsed;
  std::shared_ptr<const std::string> bytes = files.Get(SubmitOkTemplatePath(), kWebSiteFileMax);
  if (!bytes) return nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (parsed && parsed->bytes == bytes) return parsed;
  }
  std::shared_ptr<const ResultTemplate> fresh = ParseResultTemplate(bytes);
  std::lock_guard<std::mutex> lock(mu);
  parsed = fresh;
  return fresh;
}

}  // namespace

std::string SubmitResultPage(std::string_view continue_url,
                             const std::vector<std::string>& answers) {
  std::shared_ptr<const ResultTemplate> result_template = SubmitOkTemplate();
  if (!result_template) return BuiltInResultPage(continue_url, answers);
  std::string page = PageHead("HTTP/1.0 200 OK");
  for (const TemplateLine& line : result_template->lines) {
    switch (line.kind) {
      case TemplateLine::kContinueUrl: {
        std::string copy = line.text;
        ReplaceTagUrlEncoded(copy, kContinueTag, continue_url);
        page += copy + "\r\n";
        break;
      }
      case TemplateLine::kSubmitInfo:
        for (const std::string& answer : answers) {
          std::string copy = line.text;
          ReplaceTagHtml(copy, kSubmitInfoTag, answer);
          page += copy + "\r\n";
        }
        break;
      case TemplateLine::kPlain:
        page += line.text;
        page += "\r\n";
        break;
    }
  }
  return page;
}

std::string UnknownRequestPage(bool browser) {
  std::string page = PageHead(browser ? "HTTP/1.0 200 OK" : "HTTP/1.0 400 Bad Request");
  page +=
      "<HTML><HEAD><TITLE>\r\n"
      "Unknown Request\r\n"
      "</TITLE></HEAD><BODY><H1>\r\n"
      "Error: No valid parameters specified, menu not enabled\r\n"
      "</H1></BODY></HTML>\r\n";
  return page;
}

std::optional<std::string> WebSiteRelativePath(std::string_view target) {
  target = target.substr(0, std::min(target.size(), kMenuTargetMax));
  target = target.substr(0, target.find('?'));
  std::string decoded;
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() &&
        std::isxdigit(static_cast<unsigned char>(target[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(target[i + 2]))) {
      decoded.push_back(
          static_cast<char>(HexDigitValue(target[i + 1]) * 16 + HexDigitValue(target[i + 2])));
      i += 2;
    } else {
      decoded.push_back(target[i]);
    }
  }
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  std::string path;
  size_t i = 0;
  while (i <= decoded.size()) {
    size_t sep = decoded.find_first_of("/\\", i);
    if (sep == std::string::npos) sep = decoded.size();
    std::string_view piece = std::string_view(decoded).substr(i, sep - i);
    if (!piece.empty() && piece != "." && piece != "..") {
      if (!path.empty()) path.push_back('/');
      path.append(piece);
    }
    i = sep + 1;
  }
  return path;
}

std::string ApplyMenuBlocks(std::string page, const MenuViewer& viewer) {
  const unsigned options = viewer.web_options == 0 ? 176 : viewer.web_options;
  const Block blocks[] = {
      {"<!@@StartBlockTextSMS@@>", "<!@@EndBlockTextSMS@@>", true, false},
      {"<!@@StartBlockMMS@@>", "<!@@EndBlockMMS@@>",
       options == 176 || options == 178 || options == 180, false},
      {"<!@@StartBlockWAPMM@@>", "<!@@EndBlockWAPMM@@>",
       options == 176 || options == 179 || options == 180, false},
      {"<!@@StartBlockAdvanced@@>", "<!@@EndBlockAdvanced@@>", options == 176, false},
      {"<!@@StartBlockAvailableCredits@@>", "<!@@EndBlockAvailableCredits@@>",
       !viewer.account.empty() && viewer.credit_shown, true},
  };
  for (const Block& b : blocks) ApplyBlock(page, b, viewer.credits);
  return page;
}

std::string WebMenuResponse(std::string_view target, const MenuViewer& viewer) {
  std::optional<std::string> relative = WebSiteRelativePath(target);
  std::string path;
  std::optional<std::string> content;
  if (relative) {
    if (!viewer.account.empty()) {
      path = ResolveNoCase(AccountDirectory(viewer.account, AccountDirCreate::kNone),
                           std::string(kWebSiteDirectory) + "/" + *relative);
      if (!IsRegularFile(path)) path.clear();
    }
    if (path.empty()) {
      path = ResolveNoCase(platform::GetProgramDirectory(),
                           std::string(kWebSiteDirectory) + "/" + *relative);
    }
    content = ReadSiteFile(path);
  }
  if (!content) {
    path = ResolveNoCase(platform::GetProgramDirectory(),
                         std::string(kWebSiteDirectory) + "/" + kDefaultPage);
    content = ReadSiteFile(path);
  }
  if (!content) return "HTTP/1.0 404 Not Found\r\n\r\n";
  const char* type = "text/html";
  if (FindTextNoCase(path, ".gif") != std::string::npos) {
    type = "image/gif";
  } else if (FindTextNoCase(path, ".jpg") != std::string::npos) {
    type = "image/jpeg";
  }
  std::string response = StringPrintf("HTTP/1.0 200 OK\r\nContent-type: %s\r\n\r\n", type);
  response += ApplyMenuBlocks(std::move(*content), viewer);
  return response;
}

}  // namespace gw
