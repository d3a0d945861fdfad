// Serial ports of GSM modems: a device opened for reading and writing by one
// user at a time, set to raw 8N1 at a chosen speed, with writes and reads
// bounded in time through poll (the stop flag cuts long waits short) and
// reads bounded in size.
//
// A modem is named the way the gateway's settings name it: a device path
// ("/dev/ttyUSB0") stands as it is; "COMn:" and any other name (a modem's
// name) are looked up in the caller's table of modem devices; "COMn:"
// without an entry is the n-th standard serial port, /dev/ttyS<n-1>.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// True for "COM" (any case), one or more decimal digits, ':' and nothing more.
bool IsComPortName(std::string_view name);

// The table of modem devices: the device path for a name, "" when none.
using ModemDeviceTable = std::function<std::string(std::string_view name)>;

// The device of a modem name; "" when the name maps to none.
std::string ModemDevicePath(std::string_view name, const ModemDeviceTable& table);

// The same through the [Modem Devices] section of the gateway's settings
// (GORVAN.INI in the program directory).
std::string ModemDevicePathFromSettings(std::string_view name);

// Why an open failed.
enum class SerialOpenError { kNone, kBusy, kOther };

class SerialPort {
 public:
  SerialPort() = default;
  ~SerialPort() { Close(); }
  SerialPort(SerialPort&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SerialPort& operator=(SerialPort&& other) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens the device for reading and writing, without making it the
  // controlling terminal, and takes it for this user alone: a second open of
  // the same device, in this process or another, fails with kBusy while the
  // first is open. errno_out gets the errno of a failure.
  static std::optional<SerialPort> Open(const std::string& path, SerialOpenError* error = nullptr,
                                        int* errno_out = nullptr);

  // Raw mode, 8 data bits, no parity, one stop bit, no flow control, the
  // modem lines ignored, at the given speed in bits per second (one of the
  // standard speeds). False when the speed is not one or the device refuses.
  bool SetLine(unsigned bits_per_second);

  // Writes all of data within timeout_ms; false when the device fails, the
  // time runs out or stop is set first.
  bool Write(std::string_view data, int timeout_ms, const std::atomic<bool>* stop = nullptr);

  // Waits up to timeout_ms for data, then appends what is there, at most max
  // bytes, to out. The number of bytes read: 0 when nothing came in time (or
  // max is 0), -1 when the device failed or hung up.
  long Read(std::string& out, size_t max, int timeout_ms);

  // Drops what was received but not read and what was written but not sent.
  void Flush();

  void Close();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  explicit SerialPort(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform
