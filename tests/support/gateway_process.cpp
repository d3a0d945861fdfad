#include "tests/support/gateway_process.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/os/shared_memory.h"
#include "platform/os/socket.h"

extern char** environ;

namespace testing_support {

std::string OutputDirectory() { return GW_OUT_DIR; }

bool InstallProgram(const std::string& name, const std::string& program_dir) {
  std::error_code ec;
  std::filesystem::copy_file(OutputDirectory() + "/" + name, program_dir + "/" + name,
                             std::filesystem::copy_options::overwrite_existing, ec);
  return !ec;
}

std::string MakeServerCertificate(const std::string& program_dir) {
  setenv("TIRZEL_PROGRAM_DIR", program_dir.c_str(), 1);
  std::string error;
  if (void* lib = dlopen((OutputDirectory() + "/libkemblat.so").c_str(), RTLD_NOW)) {
    using Generate = void (*)(const char*, const char*, const char*, const char*, const char*,
                              const char*, const char*, const char*);
    if (auto generate = reinterpret_cast<Generate>(dlsym(lib, "sslGenerateCertificate"))) {
      generate("GB", "", "London", "Test", "", "localhost", "", "");
    } else {
      error = "libkemblat.so has no sslGenerateCertificate";
    }
  } else {
    const char* why = dlerror();
    error = why ? why : "libkemblat.so did not load";
  }
  unsetenv("TIRZEL_PROGRAM_DIR");
  return error;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

void MakeStoreHourDirectories(const std::string& program_dir) {
  for (const time_t at : {time(nullptr), time(nullptr) + 3600}) {
    struct tm t {};
    localtime_r(&at, &t);
    char hour[32];
    strftime(hour, sizeof hour, "%Y%m%d/%H", &t);
    std::filesystem::create_directories(program_dir + "/PLENKODATA/" + hour);
  }
}

bool PortOpen(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

std::string FetchAndReset(uint16_t port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "no socket";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string failure;
  char head[64];
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    failure = "cannot connect";
  } else if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
             static_cast<ssize_t>(request.size())) {
    failure = "request not sent";
  } else if (recv(fd, head, sizeof head, MSG_WAITALL) < 12) {
    failure = "no answer";
  } else if (std::string(head, 12) != "HTTP/1.0 200") {
    failure = "answer " + std::string(head, 12);
  }
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
  return failure;
}

std::string ExchangeUntilClosed(uint16_t port, const std::string& bytes) {
  std::optional<platform::Socket> s = platform::ConnectTcp("127.0.0.1", port, 5000);
  if (!s || !platform::SendAll(s->fd(), bytes, 5000)) return "NOT SENT";
  std::string got;
  char buffer[4096];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    const long n = platform::Receive(s->fd(), buffer, sizeof buffer, 1000);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != ETIMEDOUT && errno != EWOULDBLOCK)) break;
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

ProgramProcess::ProgramProcess(std::string program, std::string program_dir,
                               std::string shm_prefix)
    : program_(std::move(program)), program_dir_(std::move(program_dir)) {
  env_["TIRZEL_PROGRAM_DIR"] = program_dir_;
  env_["TIRZEL_SHM_PREFIX"] = shm_prefix;
  // The configuration program's pages listen on a port of their own: without
  // one, gorvan takes any free port, from the range outgoing connections use.
  if (program_ == "gorvan") env_["TIRZEL_CONFIG_PORT"] = std::to_string(FreePort());
  static int counter = 0;
  output_path_ = program_dir_ + "/.output-" + std::to_string(getpid()) + "-" +
                 std::to_string(++counter) + ".txt";
}

ProgramProcess::~ProgramProcess() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
}

bool ProgramProcess::Start() {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    auto eq = s.find('=');
    if (eq != std::string::npos && env_.count(s.substr(0, eq))) continue;
    env_strings.push_back(s);
  }
  for (auto& [k, v] : env_) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string path = OutputDirectory() + "/" + program_;
  exited_ = false;
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    int fd = open(output_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    if (file_limit_ != 0) {
      rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = std::min<rlim_t>(file_limit_, limit.rlim_max);
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    char* argv[] = {path.data(), nullptr};
    execve(path.c_str(), argv, envp.data());
    _exit(127);
  }
  return true;
}

bool ProgramProcess::Running() {
  if (pid_ <= 0 || exited_) return false;
  pid_t r = waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) exited_ = true;
  return !exited_;
}

bool ProgramProcess::WaitExit(int* code, std::chrono::milliseconds deadline) {
  if (!WaitFor([this] { return !Running(); }, deadline)) return false;
  if (code) {
    if (WIFEXITED(status_)) {
      *code = static_cast<signed char>(WEXITSTATUS(status_));
    } else {
      *code = 1000 + WTERMSIG(status_);
    }
  }
  return true;
}

void ProgramProcess::Kill(int signal) {
  if (pid_ > 0 && !exited_) kill(pid_, signal);
}

std::string ProgramProcess::Output() const { return ReadFile(output_path_); }

std::string ShippedPagesDirectory() {
  return GW_PAGES_DIR;
}

bool CopyShippedPages(const std::string& program_dir) {
  std::error_code ec;
  std::filesystem::copy(
      ShippedPagesDirectory(), program_dir,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
      ec);
  return !ec;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

void PublishFile(const std::string& path, const std::string& content) {
  const std::string part = path + ".part";
  WriteFile(part, content);
  std::filesystem::rename(part, path);
}

size_t Occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string InboundSmsFiles(const std::string& directory, const std::vector<std::string>& skipped) {
  std::map<std::filesystem::path, std::vector<std::filesystem::path>> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(directory, ec)) {
    const std::string ext = e.path().extension().string();
    if (e.is_regular_file() && std::find(skipped.begin(), skipped.end(), ext) == skipped.end()) {
      names[std::filesystem::path(e.path()).replace_extension()].push_back(e.path());
    }
  }
  std::string all;
  for (auto& [stem, paths] : names) {
    for (const char* ext : {".SMS", ".in"}) paths.push_back(std::filesystem::path(stem) += ext);
    for (const auto& path : paths) {
      const std::string text = ReadFile(path);
      if (text.find("[SMS-IN]") != std::string::npos) {
        all += text + "\n";
        break;
      }
    }
  }
  return all;
}

size_t CountFilesBelow(const std::string& directory, const std::string& extension) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(directory, ec)) {
    if (e.path().extension() == extension) ++n;
  }
  return n;
}

void PrintLogTail(const std::string& path, size_t max) {
  const std::string text = ReadFile(path);
  const std::string name = std::filesystem::path(path).filename().string();
  std::printf("--- %s (end)\n%s\n", name.c_str(),
              text.substr(text.size() > max ? text.size() - max : 0).c_str());
}

bool SendFailedThen(const std::string& output, const std::string& end_line) {
  const size_t failed = output.find("sending response");
  return failed != std::string::npos && output.find(end_line, failed) != std::string::npos;
}

std::vector<std::string> FilesHoldingAll(const std::string& directory,
                                         const std::vector<std::string>& parts) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(directory, ec)) {
    const std::string text = ReadFile(e.path().string());
    bool all = true;
    for (const std::string& p : parts) all = all && text.find(p) != std::string::npos;
    if (all) found.push_back(text);
  }
  return found;
}

std::map<std::string, std::string> FileKeys(const std::string& text) {
  std::map<std::string, std::string> keys;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq != std::string::npos) keys.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return keys;
}

std::string HexDecode(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string HttpBody(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string Text(const std::string& text) {
  return text + std::string(1, '\0');
}

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

bool SubmitOverHttp(uint16_t port, const std::string& form_body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool queued = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        "POST / HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(form_body.size()) + "\r\n\r\n" + form_body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      std::string answer;
      char buf[4096];
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
      }
      queued = answer.find("MessageID=") != std::string::npos;
    }
  }
  ::close(fd);
  return queued;
}

std::string Curl(const std::string& args) {
  std::string answer = RunCommand("curl -s -i --max-time 60 " + args);
  // Interim answers ("100 Continue" to a large post) come before the final one.
  while (answer.rfind("HTTP/1.1 1", 0) == 0 || answer.rfind("HTTP/1.0 1", 0) == 0) {
    const size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos) break;
    answer.erase(0, end + 4);
  }
  return answer;
}

namespace {

size_t CountEntries(const std::string& directory) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace

size_t ProcessThreads(pid_t pid) {
  return CountEntries("/proc/" + std::to_string(pid) + "/task");
}

namespace {

// A "Vm...:" value of /proc/<pid>/status, in bytes.
size_t StatusBytes(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) {
      return static_cast<size_t>(std::strtoull(line.c_str() + key.size(), nullptr, 10)) * 1024;
    }
  }
  return 0;
}

}  // namespace

size_t ProcessResidentBytes(pid_t pid) {
  return StatusBytes(pid, "VmRSS:");
}

size_t ProcessPeakResidentBytes(pid_t pid) {
  return StatusBytes(pid, "VmHWM:");
}

size_t ProcessDescriptors(pid_t pid) {
  return CountEntries("/proc/" + std::to_string(pid) + "/fd");
}

size_t ProcessSockets(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

double ProcessCpuSeconds(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command name, which is in brackets and may hold
  // blanks: state is field 3, utime 14, stime 15.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long ListenBacklog(uint16_t port) {
  char local[16];
  std::snprintf(local, sizeof local, ":%04X", port);
  std::istringstream in(ReadFile("/proc/net/tcp"));
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote, state, queues;
    fields >> slot >> local_address >> remote >> state >> queues;
    // 0A: listening; the receive queue of a listener is its backlog.
    if (state != "0A" || local_address.size() < 5 ||
        local_address.compare(local_address.size() - 5, 5, local) != 0) {
      continue;
    }
    const size_t colon = queues.find(':');
    if (colon == std::string::npos) continue;
    return std::stol(queues.substr(colon + 1), nullptr, 16);
  }
  return -1;
}

std::vector<int> OpenSilentConnections(uint16_t port, size_t n) {
  rlimit limit{};
  const rlim_t wanted = ProcessDescriptors(getpid()) + n + 256;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fds;
  for (size_t i = 0; i < n; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // completes on its own
    fds.push_back(fd);
  }
  return fds;
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

bool StopGatewayIfRunning(ProgramProcess* gateway, const std::string& shm_prefix) {
  if (!gateway || !gateway->Running()) return true;
  int code = 1;
  return RequestGatewayStop(shm_prefix) && gateway->WaitExit(&code, std::chrono::seconds(60));
}

namespace {

// The status areas of the programs (their byte 0 asks for a stop).
constexpr const char* kGatewayArea = "TIRZEL_GORVAN_ShMem";
constexpr const char* kRelayArea = "TIRZEL_PLENKO_ShMem";
constexpr size_t kAreaSize = 512;

bool RequestStop(const std::string& shm_prefix, const char* area_name) {
  setenv("TIRZEL_SHM_PREFIX", shm_prefix.c_str(), 1);
  auto area = platform::SharedMemory::Open(area_name, kAreaSize);
  unsetenv("TIRZEL_SHM_PREFIX");
  if (!area) return false;
  area->data()[0] = 1;
  return true;
}

pid_t AreaOwner(const std::string& shm_prefix, const char* area_name) {
  setenv("TIRZEL_SHM_PREFIX", shm_prefix.c_str(), 1);
  auto owner = platform::SharedMemory::OwnerProcess(area_name);
  unsetenv("TIRZEL_SHM_PREFIX");
  return owner.value_or(0);
}

}  // namespace

bool RequestGatewayStop(const std::string& shm_prefix) {
  return RequestStop(shm_prefix, kGatewayArea);
}

bool RequestRelayStop(const std::string& shm_prefix) {
  return RequestStop(shm_prefix, kRelayArea);
}

pid_t GatewayProcess(const std::string& shm_prefix) {
  return AreaOwner(shm_prefix, kGatewayArea);
}

pid_t RelayProcess(const std::string& shm_prefix) {
  return AreaOwner(shm_prefix, kRelayArea);
}

}  // namespace testing_support
