#include "web/distribution_lists.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/address_lists.h"
#include "core/file_lines.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/template.h"
#include "platform/os/dir_list.h"
#include "platform/os/program_dir.h"
#include "web/submission.h"
#include "web/web_pages.h"

namespace gw {
namespace {

using Lines = std::vector<std::string>;

constexpr const char* kTemplateDirectory = "HTML";
constexpr const char* kListExtension = ".TXT";

bool Is(std::string_view value, std::string_view word) {
  return platform::EqualsNoCase(value, word);
}

// The key of a line: its text up to the first blank.
std::string_view KeyOf(std::string_view line) {
  return line.substr(0, line.find(' '));
}

// A member value: leading blanks skipped, cut at its first blank, bounded.
std::string MemberValue(std::string_view value) {
  value = SkipSpaces(value);
  value = value.substr(0, std::min(value.find(' '), kImportFieldMax));
  return std::string(value);
}

std::string EntryLine(std::string_view number, std::string_view name) {
  std::string line(number);
  if (!name.empty()) {
    line += " - ";
    line += name;
  }
  return line;
}

// DLists, or the account's directory in it (the spelling on disk when one
// exists). With create the directories are made when missing.
std::string ListsDirectory(std::string_view account, bool create) {
  const std::string base = platform::ProgramPath(kDistributionListDirectory);
  std::string dir = base;
  if (!account.empty()) {
    // The name as a folder name: "." and ".." name no folder of DLists.
    const std::string folder = SafeFileName(account);
    std::optional<std::string> found = platform::FindNameNoCase(base, folder);
    dir = platform::JoinPath(base, found ? *found : folder);
  }
  if (create) platform::EnsureDirectory(dir);
  return dir;
}

// The file name in dir, the spelling on disk when one exists.
std::string FileIn(const std::string& dir, const std::string& name) {
  std::optional<std::string> found = platform::FindNameNoCase(dir, name);
  return platform::JoinPath(dir, found ? *found : name);
}

std::string ListPath(const std::string& dir, std::string_view list) {
  return FileIn(dir, SafeFileName(list) + kListExtension);
}

std::string AddressBookPath(const std::string& dir) {
  return FileIn(dir, kAddressBookFile);
}

void SkipUtf8Bom(int fd) {
  unsigned char bom[3];
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  if (::read(fd, bom, 3) == 3 && bom[0] == 0xEF && bom[1] == 0xBB && bom[2] == 0xBF) return;
  ::lseek(fd, start, SEEK_SET);
}

// The lines of a list file (a byte-order mark skipped), at most
// kListTableMax; nullopt when the file cannot be opened.
std::optional<Lines> ReadLines(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  SkipUtf8Bom(fd);
  Lines lines;
  std::string line;
  while (lines.size() < kListTableMax && ReadFileLine(fd, line, kListLineMax + 1)) {
    lines.push_back(line);
  }
  ::close(fd);
  return lines;
}

// Lines without the empty ones, each without its leading white space.
Lines NonEmpty(Lines lines) {
  Lines out;
  for (std::string& l : lines) {
    std::string_view t = SkipWhitespace(l);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Writes the file whole: under a temporary name in its directory, then
// renamed over the old one, so a reader sees the old or the new lines.
bool WriteLines(const std::string& path, const Lines& lines) {
  SpoolText text;
  for (const std::string& l : lines) text.Line(l);
  const size_t slash = path.find_last_of('/');
  std::string temp =
      (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".list-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  const std::string& data = text.str();
  bool ok = true;
  for (size_t at = 0; ok && at < data.size();) {
    const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n <= 0) {
      ok = false;
    } else {
      at += static_cast<size_t>(n);
    }
  }
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// The lines of the file, which is created (empty) when missing; nullopt when
// it cannot be made.
std::optional<Lines> OpenAlways(const std::string& path) {
  if (std::optional<Lines> lines = ReadLines(path)) return lines;
  if (!WriteLines(path, {})) return std::nullopt;
  return Lines{};
}

std::string FoldedKey(std::string_view line) {
  std::string key(KeyOf(line));
  for (char& c : key) c = CharToLower(c);
  return key;
}

// The lines of a file with an index of their keys, so that imports and
// deletions of many entries stay linear in the size of the file.
class KeyedLines {
 public:
  explicit KeyedLines(Lines lines) {
    for (std::string& l : lines) Append(std::move(l));
  }
  bool Has(std::string_view key) const {
    auto it = index_.find(FoldedKey(key));
    return it != index_.end() && !it->second.empty();
  }
  // Removes the first line whose key is key; true when there was one.
  bool RemoveFirst(std::string_view key) {
    auto it = index_.find(FoldedKey(key));
    if (it == index_.end() || it->second.empty()) return false;
    lines_[it->second.front()].reset();
    it->second.pop_front();
    --live_;
    return true;
  }
  // Appends the line while the file holds fewer than kListTableMax lines.
  void Append(std::string line) {
    if (live_ >= kListTableMax) return;
    index_[FoldedKey(line)].push_back(lines_.size());
    lines_.emplace_back(std::move(line));
    ++live_;
  }
  size_t size() const { return live_; }
  Lines Take() {
    Lines out;
    out.reserve(live_);
    for (std::optional<std::string>& l : lines_) {
      if (l) out.push_back(std::move(*l));
    }
    return out;
  }

 private:
  std::vector<std::optional<std::string>> lines_;
  std::unordered_map<std::string, std::deque<size_t>> index_;
  size_t live_ = 0;
};

// Saves the lines, or deletes the file when none are left.
void SaveOrDelete(const std::string& path, const Lines& lines) {
  if (lines.empty()) {
    ::unlink(path.c_str());
  } else {
    WriteLines(path, lines);
  }
}

// The names of the lists in dir, in directory order.
Lines ListNames(const std::string& dir) {
  Lines names;
  for (const platform::DirEntry& e : platform::ListDirectory(dir, "*.TXT")) {
    if (!e.is_directory && e.name.size() > 4) names.push_back(e.name.substr(0, e.name.size() - 4));
  }
  return names;
}

// Address-book lines ordered by their names; the order of equal names kept.
Lines SortedByName(Lines lines) {
  std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return CompareListEntriesNoCase(a, b) < 0;
  });
  return lines;
}

void DebugEntry(const char* what, const ImportEntry& e) {
  std::fprintf(stderr, "%sMember = %s\r\n%sMemberName = %s\r\n", what, e.number.c_str(), what,
               e.name.c_str());
}

// ---- Pages ----

std::string PlainHead() {
  return "HTTP/1.0 200 OK\r\n"
         "Content-type: text/plain\r\n"
         "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n"
         "\r\n";
}

struct RepeatedTag {
  std::string_view tag;
  const Lines* items;
};

// A page from a template of the HTML directory: each single tag replaced by
// its value, a line with a repeated tag sent once per item with the item in
// its place (all HTML-escaped). nullopt when the template is missing.
std::optional<std::string> TemplatePage(
    std::string_view file,
    std::initializer_list<std::pair<std::string_view, std::string_view>> single,
    std::initializer_list<RepeatedTag> repeated) {
  const std::string dir = FileIn(platform::GetProgramDirectory(), kTemplateDirectory);
  const std::string path = FileIn(dir, std::string(file));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string page = PageHead("HTTP/1.0 200 OK");
  std::string line;
  while (ReadFileLine(fd, line, kTemplateLineMax + 1)) {
    for (const auto& [tag, value] : single) {
      if (FindTemplateTag(line, tag) != std::string::npos) {
        ReplaceTagHtml(line, tag, value, kListItemLineMax + 1);
      }
    }
    const RepeatedTag* found = nullptr;
    for (const RepeatedTag& r : repeated) {
      if (FindTemplateTag(line, r.tag) != std::string::npos) {
        found = &r;
        break;
      }
    }
    if (!found) {
      page += line;
      page += "\r\n";
      continue;
    }
    for (const std::string& item : *found->items) {
      std::string copy = line;
      ReplaceTagHtml(copy, found->tag, item, kListItemLineMax + 1);
      page += copy;
      page += "\r\n";
    }
  }
  ::close(fd);
  return page;
}

const char kNotFound[] = "HTTP/1.0 404 Not Found\r\n\r\n";

// ---- Distribution lists ----

struct ListRequest {
  std::string account;
  std::string dir;  // the account's directory (may not exist yet)
  std::string name;
};

void ImportIntoList(const ListRequest& r, std::string_view import, bool replace) {
  const std::string dir = ListsDirectory(r.account, true);
  const std::string path = ListPath(dir, r.name);
  if (replace) ::unlink(path.c_str());
  std::optional<Lines> read = OpenAlways(path);
  if (!read) return;
  KeyedLines lines(NonEmpty(std::move(*read)));
  const size_t before = lines.size();
  for (const ImportEntry& e : ParseImportText(import)) {
    DebugEntry("dlist", e);
    if (!lines.Has(e.number)) lines.Append(EntryLine(e.number, e.name));
  }
  if (lines.size() != before) WriteLines(path, lines.Take());
}

std::string ListAnswer(const ListRequest& r) {
  std::string answer = PlainHead();
  if (r.name.empty()) {
    for (const std::string& n : ListNames(r.dir)) answer += n + "\r\n";
    return answer;
  }
  std::optional<Lines> lines = ReadLines(ListPath(r.dir, r.name));
  if (!lines) return answer + "ERROR : " + r.name + " not found\r\n";
  answer += "OK : " + r.name + "\r\n";
  for (const std::string& l : *lines) answer += l + "\r\n";
  return answer;
}

// Appends the member's line to the file (created when missing) unless a line
// has its key.
void AddUnlessKnown(const std::string& path, const std::string& member, const std::string& name) {
  std::optional<Lines> read = OpenAlways(path);
  if (!read) return;
  KeyedLines lines(std::move(*read));
  if (lines.Has(member)) return;
  const size_t before = lines.size();
  lines.Append(EntryLine(member, name));
  if (lines.size() != before) WriteLines(path, lines.Take());
}

void ListMemberAction(const ListRequest& r, std::string_view action, const std::string& member,
                      const std::string& member_name) {
  if (member.empty()) return;
  if (Is(action, "Add")) {
    const std::string dir = ListsDirectory(r.account, true);
    const std::string path = ListPath(dir, r.name);
    AddUnlessKnown(path, member, member_name);
    if (!member_name.empty()) AddUnlessKnown(AddressBookPath(dir), member, member_name);
  } else if (Is(action, "Delete")) {
    const std::string path = ListPath(r.dir, r.name);
    if (std::optional<Lines> read = ReadLines(path)) {
      KeyedLines lines(std::move(*read));
      if (lines.RemoveFirst(member)) SaveOrDelete(path, lines.Take());
    }
  }
}

std::optional<std::string> MembersPage(const ListRequest& r) {
  const std::string path = ListPath(r.dir, r.name);
  if (!RegularFileExists(path)) return std::nullopt;
  const Lines members = ReadLines(path).value_or(Lines{});
  const Lines book = SortedByName(ReadLines(AddressBookPath(r.dir)).value_or(Lines{}));
  return TemplatePage("DList Members.htm", {{"@@DListName@@", r.name}},
                      {{"@@DListMembers@@", &members}, {"@@AddrBookMembers@@", &book}});
}

std::optional<std::string> IndexPage(const ListRequest& r) {
  const Lines names = ListNames(r.dir);
  return TemplatePage("DList Index.htm", {}, {{"@@DListIndex@@", &names}});
}

// ---- Address book ----

void ImportIntoBook(const std::string& account, std::string_view import, bool replace) {
  const std::string book = AddressBookPath(ListsDirectory(account, true));
  if (replace) ::unlink(book.c_str());
  std::optional<Lines> read = OpenAlways(book);
  if (!read) return;
  KeyedLines lines(std::move(*read));
  for (const ImportEntry& e : ParseImportText(import)) {
    DebugEntry("addrbook", e);
    lines.RemoveFirst(e.number);
    lines.Append(EntryLine(e.number, e.name));
  }
  WriteLines(book, lines.Take());
}

void AddToBook(const std::string& account, const std::string& member, const std::string& name) {
  const std::string book = AddressBookPath(ListsDirectory(account, true));
  std::optional<Lines> read = OpenAlways(book);
  if (!read) return;
  KeyedLines lines(std::move(*read));
  lines.RemoveFirst(member);
  lines.Append(EntryLine(member, name));
  WriteLines(book, lines.Take());
}

// Each comma-separated item: "#<list> [DList]" deletes that list, anything
// else the address-book line of that key.
void DeleteFromBook(const std::string& account, std::string_view items) {
  const std::string dir = ListsDirectory(account, false);
  const std::string book = AddressBookPath(dir);
  std::optional<Lines> read = ReadLines(book);
  std::optional<KeyedLines> lines;
  if (read) lines.emplace(std::move(*read));
  bool changed = false;
  size_t at = 0;
  while (at <= items.size()) {
    size_t comma = items.find(',', at);
    if (comma == std::string_view::npos) comma = items.size();
    std::string_view item = SkipSpaces(items.substr(at, comma - at));
    at = comma + 1;
    const bool list =
        !item.empty() && item[0] == '#' && FindTextNoCase(item, "[DList]") != std::string::npos;
    item = item.substr(0, item.find(' '));
    if (list) {
      item.remove_prefix(1);
      if (!item.empty()) ::unlink(ListPath(dir, item).c_str());
    } else if (!item.empty() && lines && lines->RemoveFirst(item)) {
      changed = true;
    }
  }
  if (changed) SaveOrDelete(book, lines->Take());
}

std::optional<std::string> AddressBookPage(const std::string& account) {
  const std::string dir = ListsDirectory(account, true);
  const std::string book = AddressBookPath(dir);
  std::optional<Lines> lines = OpenAlways(book);
  Lines items;
  Lines lists = ListNames(dir);
  std::stable_sort(lists.begin(), lists.end(), [](const std::string& a, const std::string& b) {
    return platform::CompareNoCase(a, b) < 0;
  });
  for (const std::string& n : lists) items.push_back("#" + n + " [DList]");
  for (std::string& l : SortedByName(lines.value_or(Lines{}))) items.push_back(std::move(l));
  return TemplatePage("Address Book.htm", {}, {{"@@AddrBookMembers@@", &items}});
}

}  // namespace

std::vector<ImportEntry> ParseImportText(std::string_view text) {
  std::vector<ImportEntry> entries;
  auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20; };
  size_t i = 0;
  while (i < text.size() && entries.size() < kListTableMax) {
    while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
    if (i == text.size()) break;
    size_t start = i;
    while (i < text.size() && static_cast<unsigned char>(text[i]) > 0x20 && text[i] != ',' &&
           text[i] != ';') {
      ++i;
    }
    ImportEntry e;
    e.number = std::string(text.substr(start, std::min(i - start, kImportFieldMax)));
    CleanPhoneNumber(e.number);
    while (i < text.size() && text[i] == ' ') ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == ',' || text[i] == ';')) ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    start = i;
    while (i < text.size() && !control(text[i])) ++i;
    e.name = std::string(
        TrimTrailingWhitespace(text.substr(start, std::min(i - start, kImportFieldMax))));
    if (!e.number.empty()) entries.push_back(std::move(e));
  }
  return entries;
}

int CompareListEntriesNoCase(std::string_view a, std::string_view b) {
  auto name = [](std::string_view line) {
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::string_view();
    std::string_view rest = SkipSpaces(line.substr(blank));
    if (!rest.empty() && rest[0] == '-') rest = SkipSpaces(rest.substr(1));
    return rest;
  };
  return platform::CompareNoCase(name(a), name(b));
}

std::string DistributionListRequest(const WebRequest& request, std::string_view account) {
  ListRequest r;
  r.account = std::string(account);
  r.dir = ListsDirectory(account, false);
  r.name = std::string(SkipSpaces(RequestValue(request, "DListName", kListParameterMax)));
  const std::string action = RequestValue(request, "DListAction", kListParameterMax);
  const std::string member = MemberValue(RequestValue(request, "DListMember", kListParameterMax));
  const std::string member_action = RequestValue(request, "DListMemberAction", kListParameterMax);
  const std::string member_name = RequestValue(request, "DListMemberName", kListParameterMax);

  std::optional<std::string> answer;
  bool show_members = false;
  if (!r.name.empty() && Is(action, "Import")) {
    const std::string import = RequestValue(request, "DListImportData", request.text().size());
    if (import.empty()) {
      answer = TemplatePage("DList Import.htm", {{"@@DListName@@", r.name}}, {});
    } else {
      ImportIntoList(r, import, IsTrueSetting(RequestValue(request, "DListImportReplace", 1023)));
    }
    show_members = true;
  } else if (Is(action, "List")) {
    answer = ListAnswer(r);
  } else if (!r.name.empty()) {
    if (Is(action, "Delete")) {
      ::unlink(ListPath(r.dir, r.name).c_str());
    } else {
      if (Is(action, "Add")) {
        const std::string path = ListPath(ListsDirectory(account, true), r.name);
        OpenAlways(path);
      } else {
        ListMemberAction(r, member_action, member, member_name);
      }
      show_members = true;
    }
  }
  r.dir = ListsDirectory(account, false);  // the spelling on disk, now that it may exist
  if (!answer && show_members) answer = MembersPage(r);
  if (!answer) answer = IndexPage(r);
  return answer ? *answer : kNotFound;
}

std::string AddressBookRequest(const WebRequest& request, std::string_view account_view) {
  const std::string account(account_view);
  const std::string action = RequestValue(request, "AddrBookAction", kListParameterMax);
  const std::string member_action =
      RequestValue(request, "AddrBookMemberAction", kListParameterMax);
  std::optional<std::string> answer;
  if (Is(action, "Import")) {
    const std::string import = RequestValue(request, "AddrBookImportData", request.text().size());
    if (import.empty()) {
      answer = TemplatePage("Address Book Import.htm", {}, {});
    } else {
      ImportIntoBook(account, import,
                     IsTrueSetting(RequestValue(request, "AddrBookImportReplace", 1023)));
    }
  } else if (Is(member_action, "List")) {
    std::optional<Lines> lines = ReadLines(AddressBookPath(ListsDirectory(account, false)));
    answer = PlainHead();
    if (!lines) {
      *answer += std::string("ERROR : ") + kAddressBookFile + " not found\r\n";
    } else {
      *answer += std::string("OK : ") + kAddressBookFile + "\r\n";
      for (const std::string& l : *lines) *answer += l + "\r\n";
    }
  } else {
    const std::string member = RequestValue(request, "AddrBookMember", request.text().size());
    if (Is(member_action, "Add")) {
      const std::string number = MemberValue(member);
      if (!number.empty()) {
        AddToBook(account, number, RequestValue(request, "AddrBookMemberName", kListParameterMax));
      }
    } else if (Is(member_action, "Delete") && !member.empty()) {
      DeleteFromBook(account, member);
    }
  }
  if (!answer) answer = AddressBookPage(account);
  return answer ? *answer : kNotFound;
}

}  // namespace gw
