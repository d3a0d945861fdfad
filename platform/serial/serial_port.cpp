#include "platform/serial/serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/os/profile.h"
#include "platform/os/program_dir.h"

namespace platform {
namespace {

// Longest single wait inside Write, so that the stop flag is seen.
constexpr int kWriteSliceMs = 250;

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

speed_t SpeedConstant(unsigned bits_per_second) {
  switch (bits_per_second) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B0;
  }
}

}  // namespace

bool IsComPortName(std::string_view name) {
  if (!StartsWithNoCase(name, "COM") || name.size() < 5 || name.back() != ':') return false;
  for (size_t i = 3; i + 1 < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

std::string ModemDevicePathFromSettings(std::string_view name) {
  constexpr size_t kMaxDevicePath = 260;
  const std::string settings = ProgramPath("GORVAN.INI");
  return ModemDevicePath(name, [&](std::string_view modem) {
    return GetProfileString(settings, "Modem Devices", modem, "", kMaxDevicePath + 1);
  });
}

std::string ModemDevicePath(std::string_view name, const ModemDeviceTable& table) {
  if (name.empty()) return "";
  if (name.front() == '/') return std::string(name);
  if (table) {
    std::string device = table(name);
    if (!device.empty()) return device;
  }
  if (!IsComPortName(name)) return "";
  // COM1: is the first standard port; absurd numbers name nothing.
  const std::string_view digits = name.substr(3, name.size() - 4);
  if (digits.size() > 4) return "";
  const unsigned n = static_cast<unsigned>(std::stoul(std::string(digits)));
  if (n == 0) return "";
  return "/dev/ttyS" + std::to_string(n - 1);
}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::optional<SerialPort> SerialPort::Open(const std::string& path, SerialOpenError* error,
                                           int* errno_out) {
  auto fail = [&](SerialOpenError e, int err) -> std::optional<SerialPort> {
    if (error) *error = e;
    if (errno_out) *errno_out = err;
    return std::nullopt;
  };
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return fail(err == EBUSY || err == EACCES ? SerialOpenError::kBusy : SerialOpenError::kOther,
                err);
  }
  if (!::isatty(fd)) {
    ::close(fd);
    return fail(SerialOpenError::kOther, ENOTTY);
  }
  // One user at a time: the lock belongs to this open and conflicts with
  // every other open of the device, here or in another process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err == EWOULDBLOCK ? SerialOpenError::kBusy : SerialOpenError::kOther, err);
  }
  if (error) *error = SerialOpenError::kNone;
  if (errno_out) *errno_out = 0;
  SerialPort port(fd);
  port.Flush();
  return port;
}

bool SerialPort::SetLine(unsigned bits_per_second) {
  const speed_t speed = SpeedConstant(bits_per_second);
  if (fd_ < 0 || speed == B0) return false;
  termios t{};
  if (::tcgetattr(fd_, &t) != 0) return false;
  ::cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CSIZE | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return false;
  return ::tcsetattr(fd_, TCSANOW, &t) == 0;
}

bool SerialPort::Write(std::string_view data, int timeout_ms, const std::atomic<bool>* stop) {
  if (fd_ < 0) return false;
  const int64_t end = NowMs() + std::max(timeout_ms, 0);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (stop && stop->load()) return false;
    const int64_t left = end - NowMs();
    if (left <= 0) return false;
    pollfd p{fd_, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kWriteSliceMs)));
    if (r < 0 && errno != EINTR) return false;
    if (r > 0 && (p.revents & (POLLERR | POLLNVAL))) return false;
  }
  return true;
}

long SerialPort::Read(std::string& out, size_t max, int timeout_ms) {
  if (fd_ < 0) return -1;
  if (max == 0) return 0;
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, std::max(timeout_ms, 0));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (r == 0) return 0;
  if (!(p.revents & POLLIN)) return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) ? -1 : 0;
  const size_t old = out.size();
  out.resize(old + max);
  ssize_t n;
  do {
    n = ::read(fd_, out.data() + old, max);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    out.resize(old);
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
  out.resize(old + static_cast<size_t>(n));
  // A hang-up reads as end of file.
  return n == 0 ? -1 : static_cast<long>(n);
}

void SerialPort::Flush() {
  if (fd_ >= 0) ::tcflush(fd_, TCIOFLUSH);
}

void SerialPort::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace platform
