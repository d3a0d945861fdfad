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
#include "platform/os/spare_files_kept.h"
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
  // More at once than the background closes may hold, from several threads:
  // every descriptor is closed in the end, none twice, none left open.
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

// A child made by fork while the closing threads wait for work (as the
// tests and any program that forks without exec do) closes its own
// descriptors: the parent's threads do not exist there, and waking them
// through the copied state must not hang the child.
TEST_F(ShareFileTest, ForkedChildClosesInBackgroundWithoutTheParentsThreads) {
  for (int i = 0; i < 4; ++i) {
    auto file = ShareFile::CreateExclusive(dir_.file("p" + std::to_string(i)));
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->DeleteAndClose());
  }
  ASSERT_TRUE(WaitFor([&] { return OpenDescriptorsInto(dir_.path()) == 0; }));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < 20; ++i) {
      auto file = ShareFile::CreateExclusive(dir_.file("c" + std::to_string(i)));
      if (!file || !file->DeleteAndClose()) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  const bool ended = WaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child hung closing a descriptor";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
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

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(ShareFileTest, DeletedFilesComeBackAsNewFilesHoldingOnlyTheirNewContent) {
  const std::string spool = dir_.file("Q");
  const std::string spare = dir_.file(".spare");
  ASSERT_TRUE(EnsureDirectory(spool));
  ASSERT_TRUE(EnsureDirectory(spare));
  WriteFile(spare + "/1-1", "left by a program that ended");
  const SpareFilesKept kept(spare, 3);

  // The inode of the sent file, deleted by its holder, or by its name as a
  // spool file or as any other file (which is removed: a descriptor that is
  // no ShareFile could still be reading it).
  enum class By { kHolder, kSpoolName, kName };
  auto send = [&](const std::string& name, const std::string& content, By by = By::kHolder) {
    const std::string path = spool + "/" + name;
    WriteFile(path, content);
    const ino_t inode = InodeOf(path);
    if (by == By::kHolder) {
      auto claim = ShareFile::OpenClaim(path);
      EXPECT_TRUE(claim && claim->DeleteAndClose()) << std::strerror(errno);
    } else {
      EXPECT_TRUE(by == By::kName ? DeleteFileShared(path) : DeleteSpoolFileShared(path))
          << std::strerror(errno);
    }
    EXPECT_FALSE(Exists(path));
    return inode;
  };
  send("big.req", std::string(kMaxSpareFileSize + 1, 'b'), By::kSpoolName);  // removed
  const ino_t a = send("a.LCK", "old content of a", By::kSpoolName);
  send("page.htm", "removed", By::kName);
  const ino_t c = send("c.req", "old content of c, longer than what comes next");
  send("d.req", "d");  // beyond the three kept: removed
  EXPECT_EQ(ListDirectory(spare, "*").size(), 3u);

  // The newest first, cut to its new content, the position at its end.
  auto made = NewFile::CreateFromSpare(spool, "new");
  ASSERT_TRUE(made) << std::strerror(errno);
  ASSERT_TRUE(made->Publish(spool + "/n1.req"));
  EXPECT_TRUE(made->file().Write("+more"));
  made.reset();
  EXPECT_EQ(ReadFile(spool + "/n1.req"), "new+more");
  EXPECT_EQ(InodeOf(spool + "/n1.req"), c);

  // A spare file that another name leads to as well is never written: the
  // leftover is taken instead of a, and a program that starts on such a
  // file (left by a repaired file system) removes its spare name.
  for (const DirEntry& e : ListDirectory(spare, "*")) {
    if (InodeOf(spare + "/" + e.name) == a) {
      ASSERT_EQ(::link((spare + "/" + e.name).c_str(), dir_.file("kept").c_str()), 0);
    }
  }
  auto second = NewFile::CreateFromSpare(spool, "second");
  ASSERT_TRUE(second) << std::strerror(errno);
  ASSERT_TRUE(second->Publish(spool + "/n2.req"));
  second.reset();
  EXPECT_EQ(ReadFile(dir_.file("kept")), "old content of a");
  EXPECT_EQ(ReadFile(spool + "/n2.req"), "second");
  EXPECT_EQ(ListDirectory(spare, "*").size(), 1u);
  KeepSpareFiles(spare, 3);
  EXPECT_TRUE(ListDirectory(spare, "*").empty());
  EXPECT_EQ(ReadFile(dir_.file("kept")), "old content of a");
  errno = 0;
  EXPECT_FALSE(NewFile::CreateFromSpare(spool, "none left"));
  EXPECT_EQ(errno, ENOENT);
}

// Whether cond became true within ten seconds.
template <typename Cond>
bool WaitUntil(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// New files made ahead: taken for new files of directories on their mount,
// made again when few are left, never taken for another mount, and closed
// when it ends. A file made ahead holds only what its writer puts in.
TEST_F(ShareFileTest, NewFilesMadeAheadAreTakenAndMadeAgain) {
  const std::string ahead = dir_.file("ahead");
  const std::string store = dir_.file("store");
  ASSERT_TRUE(EnsureDirectory(ahead));
  ASSERT_TRUE(EnsureDirectory(store));
  MakeNewFilesAhead(ahead, 2, 4);
  struct Off {
    ~Off() { MakeNewFilesAhead("", 0, 0); }
  } off;
  ASSERT_TRUE(WaitUntil([] { return NewFilesReadyAhead() == 4; }));

  for (int i = 0; i < 3; ++i) {
    auto made = NewFile::CreateWithContent(store, "message " + std::to_string(i));
    ASSERT_TRUE(made) << std::strerror(errno);
    const std::string path = store + "/" + std::to_string(i) + ".MMS";
    ASSERT_TRUE(made->Publish(path));
    // Named and still claimed by its writer: its share rules came with it.
    EXPECT_FALSE(ShareFile::OpenClaim(path));
    EXPECT_TRUE(ShareFile::OpenRead(path));
    made.reset();
    EXPECT_TRUE(ShareFile::OpenClaim(path));
    EXPECT_EQ(ReadFile(path), "message " + std::to_string(i));
  }
  // Below the low mark: made again up to the high one.
  ASSERT_TRUE(WaitUntil([] { return NewFilesReadyAhead() == 4; }));

  // A directory on another mount gets a file of its own.
  char other[] = "/dev/shm/gwtest.XXXXXX";
  if (::mkdtemp(other) != nullptr) {
    auto made = NewFile::CreateWithContent(other, "elsewhere");
    EXPECT_TRUE(made && made->Publish(std::string(other) + "/x")) << std::strerror(errno);
    made.reset();
    EXPECT_EQ(NewFilesReadyAhead(), 4u);
    std::filesystem::remove_all(other);
  }

  MakeNewFilesAhead("", 0, 0);
  EXPECT_EQ(NewFilesReadyAhead(), 0u);
}

// A process that only deletes (another one makes the new files) holds few of
// its spare files open: the others can be taken by the other process, and
// each spare file is taken once.
TEST_F(ShareFileTest, SpareFilesOfAProcessThatMakesNoneAreLeftToOthers) {
  const std::string spool = dir_.file("Q");
  const std::string spare = dir_.file(".spare");
  ASSERT_TRUE(EnsureDirectory(spool));
  const SpareFilesKept kept(spare, 200);
  constexpr int kSent = 150;
  for (int i = 0; i < kSent; ++i) {
    const std::string path = spool + "/" + std::to_string(i) + ".req";
    WriteFile(path, "sent");
    auto claim = ShareFile::OpenClaim(path);
    ASSERT_TRUE(claim && claim->DeleteAndClose()) << std::strerror(errno);
  }
  ASSERT_EQ(ListDirectory(spare, "*").size(), static_cast<size_t>(kSent));
  // A look that meets only files held by the other process gives up: as many
  // looks as there are files find every free one.
  auto take_all = [&] {
    int taken = 0;
    for (int i = 0; i < kSent; ++i) {
      if (NewFile::CreateFromSpare(spool, "new")) ++taken;
    }
    return taken;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KeepSpareFiles(spare, 200);
    ::_exit(std::min(take_all(), 255));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const int by_other = WEXITSTATUS(status);
  EXPECT_GE(by_other, kSent - 32);
  EXPECT_EQ(by_other + take_all(), kSent);
  EXPECT_TRUE(ListDirectory(spare, "*").empty());
}

// Writers taking spare files back while other threads move sent files in and
// the directory is looked through again: every new file gets its name, and
// holds its own content only.
TEST_F(ShareFileTest, SpareFilesChangeHandsUnderLoadWithoutLosingANewFile) {
  const std::string spool = dir_.file("Q");
  const std::string spare = dir_.file(".spare");
  ASSERT_TRUE(EnsureDirectory(spool));
  const SpareFilesKept kept(spare, 64);
  constexpr int kWriters = 4;
  constexpr int kFilesEach = 1500;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int n = 0; n < kFilesEach; ++n) {
        const std::string content = "writer " + std::to_string(w) + " file " + std::to_string(n);
        auto made = NewFile::CreateFromSpare(spool, content);
        if (!made) made = NewFile::Create(spool);
        if (!made || (made->file().Size().value_or(1) == 0 && !made->file().Write(content))) {
          ADD_FAILURE() << "create " << std::strerror(errno);
          ++failures;
          continue;
        }
        const std::string path = spool + "/" + std::to_string(w) + "-" + std::to_string(n) + ".req";
        if (!made->Publish(path)) {
          ADD_FAILURE() << "publish " << std::strerror(errno);
          ++failures;
          continue;
        }
        // Still claimed: no sender can have taken it yet.
        if (made->file().ReadWhole(1024).value_or("") != content) ++failures;
      }
    });
  }
  // Two senders delete what is published.
  for (int d = 0; d < 2; ++d) {
    threads.emplace_back([&] {
      while (writing.load()) {
        for (const DirEntry& e : ListDirectory(spool, "*.req")) {
          auto claim = ShareFile::OpenClaim(spool + "/" + e.name);
          if (claim) claim->DeleteAndClose();
        }
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
  writing = false;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace platform
