#include "platform/os/share_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/dir_list.h"
#include "platform/os/process.h"
#include "platform/os/test_dir.h"

namespace platform {
namespace {

constexpr int kLongWaitMs = 120000;  // a limit for waits that should end early

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

std::string Helper(const std::string& args) {
  auto path =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "os_file_services_child";
  return "\"" + path.string() + "\" " + args;
}

// Polls until pred holds or the deadline passes.
template <typename Pred>
bool WaitFor(Pred pred, int timeout_ms = kLongWaitMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The open modes the system uses.
struct Mode {
  const char* name;
  FileAccess access;
  unsigned share;
  bool delete_on_close;
};
const Mode kClaim{"claim", FileAccess::kReadWrite, kShareRead, false};
const Mode kReader{"reader", FileAccess::kRead, kShareReadWrite, false};
const Mode kWriter{"writer", FileAccess::kReadWrite, kShareReadWrite, false};
const Mode kReadDenyWrite{"read-deny-write", FileAccess::kRead, kShareRead, false};
const Mode kExclusive{"exclusive", FileAccess::kReadWrite, kShareNone, false};
const Mode kWriteOnly{"write-only", FileAccess::kWrite, kShareReadWrite, false};
const Mode kDeleteOnClose{"delete-on-close", FileAccess::kReadWrite, kShareRead, true};

std::optional<ShareFile> OpenAs(const std::string& path, const Mode& m) {
  return ShareFile::Open(path, m.access, m.share, FileDisposition::kOpenExisting,
                         m.delete_on_close);
}

class ShareFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(ShareFileTest, ShareRules) {
  struct Case {
    Mode first, second;
    bool second_opens;
  } cases[] = {
      {kClaim, kClaim, false},  // one claim at a time
      {kClaim, kReader, true},  // readers come in while a claim is held
      {kReader, kClaim, true},  // and a claim while readers are in
      {kReader, kReader, true},
      {kWriter, kClaim, false},  // a claim refuses to share writing
      {kClaim, kWriter, false},
      {kWriter, kWriter, true},  // the two-step lock file: owners read each other
      {kClaim, kWriteOnly, false},
      {kReadDenyWrite, kWriter, false},
      {kReadDenyWrite, kReader, true},
      {kReadDenyWrite, kClaim, false},  // the claim writes, the first refuses that
      {kExclusive, kReader, false},
      {kReader, kExclusive, false},
      {kDeleteOnClose, kReader, false},  // nobody shares delete
      {kReader, kDeleteOnClose, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first.name) + " then " + c.second.name);
    std::string path = dir_.file("rule");
    WriteFile(path, "data");
    auto first = OpenAs(path, c.first);
    ASSERT_TRUE(first) << std::strerror(errno);
    errno = 0;
    auto second = OpenAs(path, c.second);
    EXPECT_EQ(second.has_value(), c.second_opens);
    if (!c.second_opens) {
      EXPECT_EQ(errno, EBUSY);
    }
    second.reset();
    first.reset();
    // Once both are closed, the second mode opens alone.
    if (c.first.delete_on_close) WriteFile(path, "data");
    EXPECT_TRUE(OpenAs(path, c.second)) << std::strerror(errno);
  }
}

TEST_F(ShareFileTest, DispositionsAndCreation) {
  std::string path = dir_.file("file");
  errno = 0;
  EXPECT_FALSE(ShareFile::OpenClaim(path));
  EXPECT_EQ(errno, ENOENT);

  auto created = ShareFile::CreateExclusive(path);
  ASSERT_TRUE(created) << std::strerror(errno);
  EXPECT_EQ(created->path(), path);
  // Held as a claim from the moment it has a name.
  errno = 0;
  EXPECT_FALSE(ShareFile::OpenClaim(path));
  EXPECT_EQ(errno, EBUSY);
  errno = 0;
  EXPECT_FALSE(ShareFile::CreateExclusive(path));
  EXPECT_EQ(errno, EEXIST);
  ASSERT_TRUE(created->Write("content"));
  // Creating over a file that its holder does not share for writing fails
  // and leaves the content alone.
  EXPECT_FALSE(
      ShareFile::Open(path, FileAccess::kReadWrite, kShareRead, FileDisposition::kCreateAlways));
  created.reset();
  EXPECT_EQ(ReadFile(path), "content");

  auto reopened =
      ShareFile::Open(path, FileAccess::kReadWrite, kShareRead, FileDisposition::kOpenAlways);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->ReadWhole(100), "content");
  EXPECT_FALSE(reopened->ReadWhole(3));  // longer than the caller allows
  reopened.reset();

  auto emptied =
      ShareFile::Open(path, FileAccess::kReadWrite, kShareRead, FileDisposition::kCreateAlways);
  ASSERT_TRUE(emptied);
  EXPECT_EQ(emptied->Size(), 0u);
  emptied.reset();

  std::string other = dir_.file("other");
  auto made =
      ShareFile::Open(other, FileAccess::kReadWrite, kShareRead, FileDisposition::kOpenAlways);
  ASSERT_TRUE(made);
  EXPECT_TRUE(Exists(other));
  // What the files hold is their owner's alone, whatever the umask lets by.
  const mode_t umask_before = ::umask(0);
  auto published = NewFile::CreateWithContent(dir_.path(), "a message");
  ::umask(umask_before);
  ASSERT_TRUE(published && published->Publish(dir_.file("published")));
  for (const std::string& name : {path, other, dir_.file("published")}) {
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  // Only regular files.
  errno = 0;
  EXPECT_FALSE(ShareFile::OpenRead(dir_.path()));
  EXPECT_EQ(errno, EISDIR);
  errno = 0;
  EXPECT_FALSE(ShareFile::CreateExclusive(dir_.file("missing/dir/file")));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(ShareFileTest, ReadWriteSeekTruncate) {
  std::string path = dir_.file("q.req");
  auto f = ShareFile::CreateExclusive(path);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Write("[SMS]\r\nPhoneNumber=1\r\n[ErrorDetail]\r\nRetryCount=1\r\n"));
  // Cut at the error section and write a new one there.
  auto text = f->ReadWhole(4096);
  ASSERT_TRUE(text);
  size_t cut = text->find("[ErrorDetail]");
  ASSERT_TRUE(f->Truncate(cut));
  ASSERT_EQ(f->Seek(0, SEEK_END), cut);
  ASSERT_TRUE(f->Write("[ErrorDetail]\r\nRetryCount=2\r\n"));
  ASSERT_EQ(f->Seek(0), 0u);
  char buf[6];
  ASSERT_EQ(f->Read(buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "[SMS]\r");
  const std::string want = "[SMS]\r\nPhoneNumber=1\r\n[ErrorDetail]\r\nRetryCount=2\r\n";
  EXPECT_EQ(f->Size(), want.size());
  EXPECT_TRUE(f->Close());
  EXPECT_EQ(ReadFile(path), want);
}

// Holds a file in one of three places until released.
class Holder {
 public:
  enum Where { kSameThread, kOtherThread, kOtherProcess };

  Holder(Where where, const std::string& path, const char* how, const std::string& release)
      : release_(release) {
    bool claim = std::strcmp(how, "claim") == 0;
    auto open = [path, claim] {
      return claim ? ShareFile::OpenClaim(path) : ShareFile::OpenRead(path);
    };
    if (where == kSameThread) {
      file_ = open();
      held_ = file_.has_value();
    } else if (where == kOtherThread) {
      std::promise<bool> opened;
      auto ready = opened.get_future();
      thread_ = std::thread([this, open, p = std::move(opened)]() mutable {
        auto f = open();
        p.set_value(f.has_value());
        WaitFor([this] { return Exists(release_); });
      });
      held_ = ready.get();
    } else {
      out_ = release + ".out";
      ProcessOptions options;
      options.output_path = out_;
      auto child = ChildProcess::Start(
          Helper("hold \"" + path + "\" " + how + " \"" + release + "\""), options);
      if (child) {
        child_.emplace(std::move(*child));
        WaitFor([this] { return !ReadFile(out_).empty(); });
        held_ = ReadFile(out_).find("held") != std::string::npos;
      }
    }
  }

  bool held() const { return held_; }

  void Release() {
    if (released_) return;
    released_ = true;
    WriteFile(release_, "");
    file_.reset();
    if (thread_.joinable()) thread_.join();
    if (child_) {
      auto r = child_->Wait(kLongWaitMs);
      EXPECT_EQ(r.state, ChildProcess::State::kExited);
      EXPECT_EQ(r.exit_code, 0);
      child_.reset();
    }
    ::unlink(release_.c_str());
  }

  ~Holder() { Release(); }

 private:
  std::string release_, out_;
  bool held_ = false;
  bool released_ = false;
  std::optional<ShareFile> file_;
  std::thread thread_;
  std::optional<ChildProcess> child_;
};

TEST_F(ShareFileTest, HeldFileCannotBeDeletedOrRenamed) {
  const char* where_names[] = {"same thread", "other thread", "other process"};
  for (auto where : {Holder::kSameThread, Holder::kOtherThread, Holder::kOtherProcess}) {
    for (const char* how : {"claim", "read"}) {
      SCOPED_TRACE(std::string(how) + " held in the " + where_names[where]);
      std::string path = dir_.file("held.req");
      std::string moved = dir_.file("moved.req");
      WriteFile(path, "x");
      Holder holder(where, path, how, dir_.file("release"));
      ASSERT_TRUE(holder.held());

      errno = 0;
      EXPECT_FALSE(DeleteFileShared(path));
      EXPECT_EQ(errno, EBUSY);
      errno = 0;
      EXPECT_FALSE(RenameFileShared(path, moved));
      EXPECT_EQ(errno, EBUSY);
      // Nor replaced by a rename onto it.
      WriteFile(moved, "y");
      EXPECT_FALSE(RenameFileShared(moved, path, true));
      EXPECT_TRUE(Exists(path));
      EXPECT_EQ(ReadFile(path), "x");
      if (std::strcmp(how, "claim") == 0) {
        EXPECT_FALSE(ShareFile::OpenClaim(path));
      }

      holder.Release();
      EXPECT_TRUE(RenameFileShared(moved, path, true)) << std::strerror(errno);
      EXPECT_EQ(ReadFile(path), "y");
      EXPECT_TRUE(RenameFileShared(path, moved)) << std::strerror(errno);
      EXPECT_TRUE(DeleteFileShared(moved)) << std::strerror(errno);
      EXPECT_FALSE(Exists(path));
      EXPECT_FALSE(Exists(moved));
    }
  }
}

TEST_F(ShareFileTest, RenameKeepsAnExistingTargetUnlessAsked) {
  std::string a = dir_.file("a"), b = dir_.file("b");
  WriteFile(a, "A");
  WriteFile(b, "B");
  errno = 0;
  EXPECT_FALSE(RenameFileShared(a, b));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadFile(a), "A");
  EXPECT_EQ(ReadFile(b), "B");
  EXPECT_TRUE(RenameFileShared(a, b, true));
  EXPECT_FALSE(Exists(a));
  EXPECT_EQ(ReadFile(b), "A");
  errno = 0;
  EXPECT_FALSE(DeleteFileShared(a));
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_FALSE(DeleteFileShared(dir_.path()));
  EXPECT_EQ(errno, EISDIR);
  // Directories are renamed as they are.
  std::filesystem::create_directory(dir_.file("d1"));
  EXPECT_TRUE(RenameFileShared(dir_.file("d1"), dir_.file("d2")));
  EXPECT_TRUE(Exists(dir_.file("d2")));
}

TEST_F(ShareFileTest, DeleteWhileHolding) {
  std::string path = dir_.file("q.req");
  WriteFile(path, "x");
  auto claim = ShareFile::OpenClaim(path);
  ASSERT_TRUE(claim);
  {
    auto reader = ShareFile::OpenRead(path);
    ASSERT_TRUE(reader);
    errno = 0;
    EXPECT_FALSE(claim->DeleteAndClose());
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(claim->is_open());
  }
  EXPECT_TRUE(claim->DeleteAndClose()) << std::strerror(errno);
  EXPECT_FALSE(claim->is_open());
  EXPECT_FALSE(Exists(path));
}

// A held file renamed in its directory: the new name only ever leads to it
// (never over another file), it stays held under it, and one that another
// open shares is not renamed.
TEST_F(ShareFileTest, RenameWhileHolding) {
  const std::string from = dir_.file("last.naming");
  const std::string to = dir_.file("last.req");
  WriteFile(from, "x");
  WriteFile(to, "other");
  auto claim = ShareFile::OpenClaim(from);
  ASSERT_TRUE(claim);
  errno = 0;
  EXPECT_FALSE(claim->RenameTo(to));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadFile(to), "other");
  ASSERT_TRUE(std::filesystem::remove(to));
  {
    auto reader = ShareFile::OpenRead(from);
    ASSERT_TRUE(reader);
    errno = 0;
    EXPECT_FALSE(claim->RenameTo(to));
    EXPECT_EQ(errno, EBUSY);
  }
  EXPECT_TRUE(claim->RenameTo(to)) << std::strerror(errno);
  EXPECT_EQ(claim->path(), to);
  EXPECT_FALSE(Exists(from));
  EXPECT_EQ(ReadFile(to), "x");
  errno = 0;
  EXPECT_FALSE(ShareFile::OpenClaim(to));
  EXPECT_EQ(errno, EBUSY);
  claim->Close();
  EXPECT_TRUE(ShareFile::OpenClaim(to));
}

// Descriptors of this process that lead into dir (deleted files included).
int OpenDescriptorsInto(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(e.path(), link_ec).string();
    if (!link_ec && target.rfind(dir + "/", 0) == 0) ++n;
  }
  return n;
}

TEST_F(ShareFileTest, DeletedFilesAreAllClosedEvenInBursts) {
  // From several threads at once: every descriptor is closed in the end,
  // none twice, none left open.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  std::vector<std::thread> threads;
  std::atomic<int> deleted{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string path = dir_.file("d" + std::to_string(t) + "-" + std::to_string(i));
        auto file = ShareFile::CreateExclusive(path);
        if (file && file->Write("x") && file->DeleteAndClose()) ++deleted;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(deleted.load(), kThreads * kPerThread);
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptorsInto(dir_.path()) == 0; }))
      << OpenDescriptorsInto(dir_.path()) << " still open";
  // A descriptor number freed and taken again is not closed a second time.
  auto kept = ShareFile::CreateExclusive(dir_.file("kept"));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->Write("still open"));
  EXPECT_EQ(kept->ReadWhole(100).value_or(""), "still open");
}

TEST_F(ShareFileTest, DeleteOnCloseAcrossProcesses) {
  // One worker per directory: the lock file exists while its owner lives.
  std::string lock = dir_.file("MMSINQ.LCK");
  auto child =
      ChildProcess::Start(Helper("hold \"" + lock + "\" keep \"" + dir_.file("release") + "\""),
                          ProcessOptions{dir_.file("out"), true});
  ASSERT_TRUE(child);
  ASSERT_TRUE(
      WaitFor([&] { return ReadFile(dir_.file("out")).find("held") != std::string::npos; }));
  EXPECT_TRUE(Exists(lock));
  errno = 0;
  EXPECT_FALSE(ShareFile::Open(lock, FileAccess::kReadWrite, kShareRead,
                               FileDisposition::kOpenAlways, true));
  EXPECT_EQ(errno, EBUSY);
  EXPECT_FALSE(ShareFile::OpenRead(lock));
  EXPECT_FALSE(DeleteFileShared(lock));
  WriteFile(dir_.file("release"), "");
  auto r = child->Wait(kLongWaitMs);
  ASSERT_EQ(r.state, ChildProcess::State::kExited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(Exists(lock));

  // In this process too.
  auto mine =
      ShareFile::Open(lock, FileAccess::kReadWrite, kShareRead, FileDisposition::kOpenAlways, true);
  ASSERT_TRUE(mine);
  mine.reset();
  EXPECT_FALSE(Exists(lock));
}

TEST_F(ShareFileTest, TwoProcessesClaimEachFileOnce) {
  constexpr int kFiles = 1000;
  std::string spool = dir_.file("Q");
  ASSERT_TRUE(EnsureDirectory(spool));
  for (int n = 0; n < kFiles; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "/f%04d", n);
    WriteFile(spool + name, "free");
  }
  std::string go = dir_.file("go");
  std::vector<ChildProcess> children;
  for (const char* id : {"A", "B"}) {
    ProcessOptions options;
    options.output_path = dir_.file(std::string("claimed-") + id);
    options.redirect_stderr = false;
    auto child = ChildProcess::Start(Helper("claim \"" + spool + "\" " + std::to_string(kFiles) +
                                            " " + id + " 2 \"" + go + "\""),
                                     options);
    ASSERT_TRUE(child) << std::strerror(errno);
    children.push_back(std::move(*child));
  }
  WriteFile(go, "");
  for (auto& child : children) {
    auto r = child.Wait(kLongWaitMs);
    ASSERT_EQ(r.state, ChildProcess::State::kExited);
    EXPECT_EQ(r.exit_code, 0);
  }

  std::map<std::string, std::string> claimed_by;
  int duplicates = 0;
  for (const char* id : {"A", "B"}) {
    std::istringstream lines(ReadFile(dir_.file(std::string("claimed-") + id)));
    for (std::string name; std::getline(lines, name);) {
      if (!claimed_by.emplace(name, id).second) ++duplicates;
    }
  }
  EXPECT_EQ(duplicates, 0);
  ASSERT_EQ(claimed_by.size(), static_cast<size_t>(kFiles));
  for (const auto& [name, id] : claimed_by)
    EXPECT_EQ(ReadFile(spool + "/" + name), "taken " + id) << name;
}

// Content of the n-th published file: long enough to take many writes.
std::string Content(int n) {
  std::string s = "[SMS]\r\nPhoneNumber=" + std::to_string(n) + "\r\nData=";
  s.append(48 * 1024, static_cast<char>('a' + n % 26));
  s.append("\r\nEnd=1\r\n");
  return s;
}

TEST_F(ShareFileTest, ScannerSeesPublishedFilesWholeOrNotAtAll) {
  constexpr int kFiles = 150;
  enum How { kPublish, kCreateThenWrite };
  for (How how : {kPublish, kCreateThenWrite}) {
    SCOPED_TRACE(how == kPublish ? "publish" : "create, then write");
    std::string spool = dir_.file(how == kPublish ? "P" : "C");
    ASSERT_TRUE(EnsureDirectory(spool));
    std::atomic<bool> done{false};
    std::atomic<int> passes{0}, seen{0}, partial{0};
    // Scans like a queue worker: lists, claims (or reads), checks the whole.
    std::thread scanner([&] {
      do {
        for (const auto& e : ListDirectory(spool, "*.REQ")) {
          std::string path = spool + "/" + e.name;
          auto f = how == kPublish ? ShareFile::OpenRead(path) : ShareFile::OpenClaim(path);
          if (!f) continue;
          auto text = f->ReadWhole(1 << 20);
          if (!text || *text != Content(std::stoi(e.name))) ++partial;
          ++seen;
        }
        ++passes;
      } while (!done);
    });
    for (int n = 0; n < kFiles; ++n) {
      std::string path = spool + "/" + std::to_string(n) + ".req";
      std::string content = Content(n);
      size_t half = content.size() / 2;
      std::optional<NewFile> nf;
      std::optional<ShareFile> created;
      ShareFile* f;
      if (how == kPublish) {
        nf = NewFile::Create(spool);
        ASSERT_TRUE(nf) << std::strerror(errno);
        f = &nf->file();
      } else {
        created = ShareFile::CreateExclusive(path);
        ASSERT_TRUE(created) << std::strerror(errno);
        f = &*created;
      }
      ASSERT_TRUE(f->Write(content.substr(0, half)));
      if (n % 10 == 0) {
        // Let the scanner run a full pass over the half-written file.
        int start = passes;
        ASSERT_TRUE(WaitFor([&] { return passes >= start + 2; }));
      }
      ASSERT_TRUE(f->Write(content.substr(half)));
      if (how == kPublish) {
        ASSERT_TRUE(nf->Publish(path)) << std::strerror(errno);
        EXPECT_EQ(nf->file().path(), path);
      }
    }
    done = true;
    scanner.join();
    EXPECT_EQ(partial, 0);
    EXPECT_GT(seen, 0);
    // Every file arrived whole, and nothing else is in the directory.
    auto listed = ListDirectory(spool, "*");
    ASSERT_EQ(listed.size(), static_cast<size_t>(kFiles));
    for (const auto& e : listed)
      EXPECT_EQ(ReadFile(spool + "/" + e.name), Content(std::stoi(e.name)));
  }
}

TEST_F(ShareFileTest, PublishNeverReplaces) {
  std::string path = dir_.file("00000001.req");
  WriteFile(path, "first");
  {
    auto nf = NewFile::Create(dir_.path());
    ASSERT_TRUE(nf);
    ASSERT_TRUE(nf->file().Write("second"));
    errno = 0;
    EXPECT_FALSE(nf->Publish(path));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(nf->published());
    EXPECT_EQ(ReadFile(path), "first");
    // The next name is free.
    std::string next = dir_.file("00000002.req");
    ASSERT_TRUE(nf->Publish(next));
    // Published and still claimed by its writer.
    EXPECT_FALSE(ShareFile::OpenClaim(next));
    EXPECT_EQ(ReadFile(next), "second");
  }
  EXPECT_TRUE(ShareFile::OpenClaim(dir_.file("00000002.req")));
  // An unpublished file leaves nothing behind.
  {
    auto nf = NewFile::Create(dir_.path());
    ASSERT_TRUE(nf);
    ASSERT_TRUE(nf->file().Write("never seen"));
  }
  std::set<std::string> names;
  for (const auto& e : ListDirectory(dir_.path())) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{"00000001.req", "00000002.req"}));
  errno = 0;
  EXPECT_FALSE(NewFile::Create(dir_.file("missing")));
  EXPECT_EQ(errno, ENOENT);
}

// A file size limit cuts writes the way a full disk does: the file system
// takes a part of the line and refuses the rest. The part is taken back, the
// log keeps only whole lines, and lines go on once there is room again, for
// a file open for appending and for one positioned at its end alike.
TEST_F(ShareFileTest, AppendWholeKeepsOnlyWholeLines) {
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::string line = "12:00:00:000 [1] Routine:  a line of the log\r\n";  // 46 bytes
  for (const bool append_mode : {true, false}) {
    SCOPED_TRACE(append_mode ? "O_APPEND" : "positioned at the end");
    const std::string path = dir_.file(append_mode ? "append.log" : "seek.log");
    auto file =
        ShareFile::Open(path, FileAccess::kReadWrite, kShareRead, FileDisposition::kOpenAlways);
    ASSERT_TRUE(file);
    if (append_mode) {
      ASSERT_EQ(::fcntl(file->fd(), F_SETFL, O_APPEND), 0);
    }
    struct rlimit small = limit;
    small.rlim_cur = 100;  // room for two lines and a part of the third
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_TRUE(file->Append(line));
    EXPECT_TRUE(file->Append(line));
    EXPECT_FALSE(file->Append(line));
    EXPECT_FALSE(file->Append(line));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    EXPECT_EQ(ReadFile(path), line + line);
    EXPECT_TRUE(file->Append(line));
    EXPECT_EQ(ReadFile(path), line + line + line);
  }
  ::sigaction(SIGXFSZ, &saved, nullptr);
}

}  // namespace
}  // namespace platform
