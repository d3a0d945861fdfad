#include "platform/serial/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <map>
#include <string>

namespace platform {
namespace {

// A pseudo-terminal whose master side plays the modem.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char* name = ::ptsname(master_);
    if (name) slave_ = name;
  }
  ~Pty() { CloseMaster(); }
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  const std::string& slave() const { return slave_; }
  int master() const { return master_; }
  void Send(const std::string& s) { ASSERT_EQ(::write(master_, s.data(), s.size()), ssize_t(s.size())); }
  std::string Take(size_t n) {
    std::string s(n, '\0');
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(master_, s.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    s.resize(got);
    return s;
  }

 private:
  int master_ = -1;
  std::string slave_;
};

TEST(ModemDevicePathTest, NamesMapThroughPathTableOrComNumber) {
  const std::map<std::string, std::string> table = {{"COM7:", "/dev/ttyUSB2"},
                                                    {"Office GSM", "/dev/ttyACM0"}};
  const ModemDeviceTable lookup = [&](std::string_view name) {
    auto it = table.find(std::string(name));
    return it == table.end() ? std::string() : it->second;
  };
  const struct {
    const char* name;
    const char* device;
  } cases[] = {
      {"/dev/pts/9", "/dev/pts/9"},    // a path stands as it is
      {"COM7:", "/dev/ttyUSB2"},       // the table wins
      {"Office GSM", "/dev/ttyACM0"},  // a modem's name
      {"COM1:", "/dev/ttyS0"},         // a port without entry: the standard port
      {"com3:", "/dev/ttyS2"},
      {"COM3", ""},  // no colon: a modem name, and there is none such
      {"COM3:x", ""},
      {"COM0:", ""},
      {"COM:", ""},
      {"COM123456:", ""},
      {"", ""},
      {"Unknown modem", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ModemDevicePath(c.name, lookup), c.device) << c.name;
  EXPECT_EQ(ModemDevicePath("COM2:", nullptr), "/dev/ttyS1");
}

TEST(SerialPortTest, OneUserAtATimeAndNoTerminalIsAPort) {
  Pty pty;
  ASSERT_FALSE(pty.slave().empty());
  std::optional<SerialPort> port = SerialPort::Open(pty.slave());
  ASSERT_TRUE(port);
  EXPECT_TRUE(port->SetLine(115200));
  EXPECT_FALSE(port->SetLine(12345));
  SerialOpenError error = SerialOpenError::kNone;
  EXPECT_FALSE(SerialPort::Open(pty.slave(), &error));
  EXPECT_EQ(error, SerialOpenError::kBusy);
  port->Close();
  EXPECT_TRUE(SerialPort::Open(pty.slave()));  // free again

  int err = 0;
  EXPECT_FALSE(SerialPort::Open("/dev/null", &error, &err));  // not a terminal
  EXPECT_EQ(error, SerialOpenError::kOther);
  EXPECT_FALSE(SerialPort::Open("/nonexistent/tty", &error, &err));
  EXPECT_EQ(err, ENOENT);
}

TEST(SerialPortTest, ReadsAreBoundedInSizeAndTime) {
  Pty pty;
  std::optional<SerialPort> port = SerialPort::Open(pty.slave());
  ASSERT_TRUE(port);
  ASSERT_TRUE(port->SetLine(9600));

  std::string in;
  EXPECT_EQ(port->Read(in, 100, 20), 0);  // nothing within the time
  EXPECT_EQ(in, "");

  pty.Send("\r\nOK\r\n+CMTI: \"SM\",3\r\n");
  EXPECT_EQ(port->Read(in, 6, 1000), 6);  // never more than asked for
  EXPECT_EQ(in, "\r\nOK\r\n");
  EXPECT_EQ(port->Read(in, 0, 1000), 0);
  EXPECT_EQ(port->Read(in, 100, 1000), 15);  // the rest is still there
  EXPECT_EQ(in, "\r\nOK\r\n+CMTI: \"SM\",3\r\n");

  ASSERT_TRUE(port->Write("AT+CMGF=0\r", 1000));
  EXPECT_EQ(pty.Take(10), "AT+CMGF=0\r");  // raw: nothing added or echoed

  pty.CloseMaster();  // the modem goes away
  EXPECT_EQ(port->Read(in, 100, 1000), -1);
}

TEST(SerialPortTest, WriteToAModemThatStopsReadingEndsInTime) {
  Pty pty;
  std::optional<SerialPort> port = SerialPort::Open(pty.slave());
  ASSERT_TRUE(port);
  ASSERT_TRUE(port->SetLine(115200));
  const std::string block(1 << 20, 'A');
  EXPECT_FALSE(port->Write(block, 100));  // the pty fills up; nobody reads

  std::atomic<bool> stop{true};
  port->Flush();
  EXPECT_FALSE(port->Write(block, 60000, &stop));  // the stop flag ends it
}

}  // namespace
}  // namespace platform
