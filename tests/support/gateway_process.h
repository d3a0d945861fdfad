// Runs one of the system's programs as a child process in a program
// directory of its own, for multi-process tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/free_port.h"

namespace testing_support {

// Directory holding the built programs and libraries.
std::string OutputDirectory();
// Copies the built program name of OutputDirectory() into program_dir, as an
// installation puts it beside the programs; false when it cannot.
bool InstallProgram(const std::string& name, const std::string& program_dir);
// Makes a server certificate for localhost in program_dir with the SSL
// library of OutputDirectory(), as the programs' TLS listeners read it: ""
// or what went wrong.
std::string MakeServerCertificate(const std::string& program_dir);

// Waits until cond() is true or the deadline passes; the final value of cond().
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds deadline = std::chrono::seconds(20));

// Makes the relay store's date and hour directories (PLENKODATA/YYYYMMDD/HH)
// of this hour and the next in program_dir, so that a message stored now
// finds them made and synced already.
void MakeStoreHourDirectories(const std::string& program_dir);
// Whether something accepts connections on 127.0.0.1:port.
bool PortOpen(uint16_t port);
// A phone that goes away in the middle of an answer: sends request to
// 127.0.0.1:port, waits for the answer's first octets (which must begin
// "HTTP/1.0 200"), then drops the connection with a reset. "" when it went
// so; else what went wrong.
std::string FetchAndReset(uint16_t port, const std::string& request);
// What a program sends back on one connection to 127.0.0.1:port for the
// bytes given, sent at once, until it closes (or 20 seconds pass); "NOT
// SENT" when they could not be sent.
std::string ExchangeUntilClosed(uint16_t port, const std::string& bytes);
// Whether a program's output shows the send of an answer failing (the relay's
// "sending response" line) and, after it, end_line: the thread is done with it.
bool SendFailedThen(const std::string& output, const std::string& end_line);

class ProgramProcess {
 public:
  // program: a file name in OutputDirectory(); program_dir: the instance's
  // directory; shm_prefix keeps its named shared memory apart from others.
  ProgramProcess(std::string program, std::string program_dir, std::string shm_prefix);
  ~ProgramProcess();  // kills the child if still running
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  // The child's limit of open descriptors (its soft RLIMIT_NOFILE), set
  // before the program starts; 0 leaves it as inherited.
  void SetOpenFileLimit(unsigned long limit) { file_limit_ = limit; }
  bool Start();
  // Waits for the child to end; true with its exit status in *code
  // (-1 for 255 and so on: the status as a signed byte).
  bool WaitExit(int* code, std::chrono::milliseconds deadline = std::chrono::seconds(30));
  bool Running();
  void Kill(int signal);
  pid_t pid() const { return pid_; }
  // What the child printed on stdout and stderr so far.
  std::string Output() const;

 private:
  std::string program_;
  std::string program_dir_;
  std::map<std::string, std::string> env_;
  std::string output_path_;
  unsigned long file_limit_ = 0;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// What a running process holds, read from /proc: its threads, its open
// descriptors (all of them, or only its sockets: files it opens and closes
// as it works do not blur a count of connections) and the CPU time of all
// its threads (user and system) in seconds. 0 when the process is gone.
size_t ProcessThreads(pid_t pid);
size_t ProcessDescriptors(pid_t pid);
size_t ProcessSockets(pid_t pid);
double ProcessCpuSeconds(pid_t pid);
// Its resident size in bytes (VmRSS).
size_t ProcessResidentBytes(pid_t pid);
// The most it was resident since it started (VmHWM); 0 when unknown.
size_t ProcessPeakResidentBytes(pid_t pid);

// Connections waiting in the accept backlog of the listening socket on
// 127.0.0.1 or any address at port (from /proc/net/tcp); -1 when there is no
// such listener.
long ListenBacklog(uint16_t port);

// Opens up to n connections to 127.0.0.1:port without waiting for them to
// be accepted; they stay silent. Raises this process's own descriptor limit
// as far as needed and allowed.
std::vector<int> OpenSilentConnections(uint16_t port, size_t n);
void CloseAll(std::vector<int>& fds);

// Adds an account to the gateway account file of the program directory,
// with SMPP log-in and with mail log-in (SMTP AUTH and POP3) when asked;
// false when that cannot be done (gateway_accounts.cpp).
bool AddGatewayAccount(const std::string& program_dir, const std::string& name,
                       const std::string& password, bool smpp_login = false,
                       bool mail_login = false);

// Sets the stop byte of the gateway's status area in the namespace of
// shm_prefix, as the configuration program does; false when no gateway of
// that namespace has its area.
bool RequestGatewayStop(const std::string& shm_prefix);
// The same for the relay (plenko).
bool RequestRelayStop(const std::string& shm_prefix);
// The process that owns the gateway's or the relay's status area in the
// namespace of shm_prefix; 0 when none does.
pid_t GatewayProcess(const std::string& shm_prefix);
pid_t RelayProcess(const std::string& shm_prefix);
// A test's end: a gateway still running is asked to stop through its status
// area and waited for (a minute); false when it was running and did not stop.
bool StopGatewayIfRunning(ProgramProcess* gateway, const std::string& shm_prefix);

// The folder of the pages the build ships into the program directory (web
// menu, administration, sign-up and user pages), as the source tree holds them.
std::string ShippedPagesDirectory();
// Copies the shipped pages into a program directory, as the build installs
// them beside the programs; false when a page could not be copied.
bool CopyShippedPages(const std::string& program_dir);

// Writes a file (creating parent directories).
void WriteFile(const std::string& path, const std::string& content);
// Writes a file whole under another name beside it and renames it into
// place, as the programs publish their queue files: a program that scans the
// directory meanwhile never finds it part-written.
void PublishFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
// How often what stands in text (overlapping places counted).
size_t Occurrences(std::string_view text, std::string_view what);
// Every received SMS file ("[SMS-IN]") below directory, at any depth, each
// once, files ending in one of skipped (".LOG") left out. The inbound worker
// renames a message's file (".in" to ".SMS") while it is looked for, and a
// directory read meanwhile may list it under both names or under the one it
// no longer has: a file is known by its name without the extension, and read
// under the name it has now.
std::string InboundSmsFiles(const std::string& directory, const std::vector<std::string>& skipped);
// How many files below directory, at any depth, end in extension (".Q"); 0
// when there is no such directory.
size_t CountFilesBelow(const std::string& directory, const std::string& extension);
// Prints the last max bytes of a log file, headed "--- <name> (end)", for a
// failed test's output.
void PrintLogTail(const std::string& path, size_t max = 6000);
// The texts of the files of a directory (a queue) that hold every part.
std::vector<std::string> FilesHoldingAll(const std::string& directory,
                                         const std::vector<std::string>& parts);

// The Key=Value lines of a queue or settings file (CR LF or LF), the first
// value of each key.
std::map<std::string, std::string> FileKeys(const std::string& text);
// Bytes from hexadecimal digit pairs.
std::string HexDecode(const std::string& hex);
// What follows the header block of an HTTP answer; "" without one.
std::string HttpBody(const std::string& answer);
// The octets given, as a string.
std::string Bytes(std::initializer_list<unsigned char> bytes);
// A text as a binary MMS carries it: its octets and a NUL.
std::string Text(const std::string& text);

// One form submission (POST, HTTP/1.0) on a connection of its own to
// 127.0.0.1:port, as a client of the web interface sends it: true when the
// answer names a MessageID (the message is queued).
bool SubmitOverHttp(uint16_t port, const std::string& form_body);

// The standard output of a shell command.
std::string RunCommand(const std::string& command);
// curl's whole final answer (status line, headers, body) to the arguments,
// within 60 seconds; interim answers before it are left out.
std::string Curl(const std::string& args);

}  // namespace testing_support
