// MMS submission through the gateway program from the outside: curl posts a
// multipart form with an uploaded picture; the gateway composes the message
// with the compose program and hands it to a stand-in relay (Python on
// 127.0.0.1, relay_peer.py) that records the POST, whose body is read here
// with a header reader of this test. A notification request for a message
// the stand-in serves is queued as a WAP push.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/shared_memory.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/outside_host.h"

namespace {

using testing_support::Curl;
using testing_support::FreePort;
using testing_support::PercentEncoded;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::WaitFor;
using testing_support::WriteFile;

// Header fields (code, value) of a binary MMS up to its Content-Type: a value
// is one octet of 0x80 and above, a length (0-30, or 31 and a uintvar) with
// its octets, or a text up to its NUL.
std::vector<std::pair<uint8_t, std::string>> MmsFields(const std::string& data) {
  std::vector<std::pair<uint8_t, std::string>> out;
  size_t i = 0;
  while (i + 1 < data.size()) {
    const uint8_t code = static_cast<uint8_t>(data[i++]);
    const uint8_t first = static_cast<uint8_t>(data[i]);
    size_t end;
    if (first >= 0x80) {
      end = i + 1;
    } else if (first <= 30) {
      end = i + 1 + first;
    } else if (first == 31) {
      size_t j = i + 1;
      uint32_t len = 0;
      while (j < data.size() && (static_cast<uint8_t>(data[j]) & 0x80)) {
        len = (len << 7) | (static_cast<uint8_t>(data[j++]) & 0x7F);
      }
      if (j < data.size()) len = (len << 7) | static_cast<uint8_t>(data[j++]);
      end = j + len;
    } else {
      end = data.find('\0', i);
      end = end == std::string::npos ? data.size() : end + 1;
    }
    if (end > data.size()) break;
    out.emplace_back(code, data.substr(i, end - i));
    i = end;
    if (code == 0x84) break;
  }
  return out;
}

// The number of parts a binary MMS says its body holds: the uintvar after
// the header fields and the Content-Type value.
size_t PartCount(const std::string& data) {
  size_t i = 0;
  for (const auto& field : MmsFields(data)) i += 1 + field.second.size();
  size_t count = 0;
  while (i < data.size() && (static_cast<uint8_t>(data[i]) & 0x80)) {
    count = (count << 7) | (static_cast<uint8_t>(data[i++]) & 0x7F);
  }
  return i < data.size() ? (count << 7) | static_cast<uint8_t>(data[i]) : 0;
}

std::map<std::string, std::string> Keys(const std::string& file) {
  std::map<std::string, std::string> keys;
  std::istringstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (eq != std::string::npos) keys.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return keys;
}

class MmsWebProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The relay stand-in.
    const std::string relay_dir = dir_.file("relay");
    std::filesystem::create_directories(relay_dir + "/files");
    WriteFile(relay_dir + "/message_id", "m42@relay.example");
    relay_ = std::make_unique<RelayProcess>(relay_dir, dir_.file("relay.out"));
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(relay_dir + "/port"); }))
        << ReadFile(dir_.file("relay.out"));
    relay_port_ = static_cast<uint16_t>(std::stoi(ReadFile(relay_dir + "/port")));

    // The gateway with the relay's library stub and the compose program.
    std::filesystem::copy_file(GW_PLENKODLL_STUB, dir_.file("libplenkodll.so"));
    ASSERT_TRUE(testing_support::InstallProgram("skiffel", dir_.path()));
    port_ = FreePort();
    WriteFile(dir_.file("GORVAN.INI"),
              "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(port_) + "\r\n");
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nIPAddress=127.0.0.1\r\nWebPort=" + std::to_string(relay_port_) + "\r\n");
    gw_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
    ASSERT_TRUE(gw_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(port_); })) << gw_->Output();
  }

  void TearDown() override {
    if (!gw_ || !gw_->Running()) return;
    ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
    int code = 1;
    ASSERT_TRUE(gw_->WaitExit(&code, std::chrono::seconds(30)));
    EXPECT_EQ(code, 0);
  }

  // What the content server holds for requests that name content by URL: a
  // picture, a ring tone and an MMS file.
  void ServeContentFiles() {
  WriteFile(dir_.file("relay/files/pic.jpg"), std::string("\xFF\xD8\xFF\xE0", 4) + "picture");
  WriteFile(dir_.file("relay/files/tone.mid"),
            std::string("MThd\0\0\0\x06\0\0\0\x01\0\x60MTrk\0\0\0\x04\0\xFF\x2F\0", 26));
  WriteFile(dir_.file("relay/files/m.mms"),
            std::string("\x8C\x84\x98R9\0\x8D\x90\x84\xA3", 10) + "body");
  }

  std::string Url(const std::string& target) const {
    return "'http://127.0.0.1:" + std::to_string(port_) + target + "'";
  }

  // A multipart form to the gateway: an MMS over WAP push with the text (when
  // not empty) and files f<n>.jpg uploaded; the answer.
  std::string PostMms(size_t files, const std::string& text) {
    auto field = [](const std::string& name, const std::string& value) {
      return "--Qq7\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
             "\r\n";
    };
    std::string form = field("Phone", "+4479") + field("MMSWAPPush", "Yes");
    if (!text.empty()) form += field("MMSText", text);
    for (size_t n = 0; n < files; ++n) {
      form += "--Qq7\r\nContent-Disposition: form-data; name=\"MMSFile\"; filename=\"f" +
              std::to_string(n) + ".jpg\"\r\nContent-Type: image/jpeg\r\n\r\n" +
              std::string("\xFF\xD8\xFF\xE0", 4) + "picture\r\n";
    }
    form += "--Qq7--\r\n";
    WriteFile(dir_.file("form.txt"), form);
    return Curl("-H 'Content-Type: multipart/form-data; boundary=Qq7' --data-binary @" +
                dir_.file("form.txt") + " " + Url("/"));
  }

  // What the relay stand-in was posted, and the queue files of the gateway.
  size_t Posts() const {
    size_t n = 0;
    while (std::filesystem::exists(dir_.file("relay/post" + std::to_string(n + 1) + ".bin"))) ++n;
    return n;
  }
  size_t Queued() const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("Q"), ec)) {
      if (e.path().extension() == ".req") ++n;
    }
    return n;
  }
  bool TempIsEmpty() const {
    std::error_code ec;
    return !std::filesystem::exists(dir_.file("TEMP"), ec) ||
           std::filesystem::is_empty(dir_.file("TEMP"), ec);
  }

  // The relay stand-in, ended by its process id when the test ends.
  class RelayProcess {
   public:
    RelayProcess(const std::string& dir, const std::string& out) {
      const std::string port = std::to_string(FreePort());
      pid_ = fork();
      if (pid_ == 0) {
        if (!freopen(out.c_str(), "w", stdout) || !freopen(out.c_str(), "a", stderr)) _exit(126);
        const std::string script = std::string(GW_MMS_WEB_TEST_DIR) + "/relay_peer.py";
        execlp("python3", "python3", script.c_str(), (dir + "/port").c_str(), dir.c_str(), "--port",
               port.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
    }
    ~RelayProcess() {
      if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
      }
    }

   private:
    pid_t pid_ = -1;
  };

  platform::TempDir dir_;
  std::string prefix_ = "gwmmsweb" + std::to_string(getpid()) + "_" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
  uint16_t port_ = 0;
  uint16_t relay_port_ = 0;
  std::unique_ptr<RelayProcess> relay_;
  std::unique_ptr<ProgramProcess> gw_;
};

TEST_F(MmsWebProcessTest, UploadComposedAndHandedToTheRelay) {
  WriteFile(dir_.file("pic.jpg"), std::string("\xFF\xD8\xFF\xE0", 4) + "picture");
  const std::string reply = Curl(
      "-F Phone=+4479,+4480 -F MMSWAPPush=Yes -F MMSSUBJECT=Hello -F MMSText=Hi -F 'MMSFile=@" +
      dir_.file("pic.jpg") + "' " + Url("/"));
  EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0u) << reply << gw_->Output();
  EXPECT_NE(reply.find("MMSMessageID=m42, Recipient=+4479,+4480"), std::string::npos) << reply;

  const std::string body = ReadFile(dir_.file("relay/post1.bin"));
  const auto fields = MmsFields(body);
  ASSERT_FALSE(fields.empty()) << ReadFile(dir_.file("relay/post1.head"));
  EXPECT_EQ(fields[0], std::make_pair(uint8_t{0x8C}, std::string("\x80")));
  std::vector<std::string> to;
  std::string subject;
  for (const auto& [code, value] : fields) {
    if (code == 0x97) to.push_back(value);
    if (code == 0x96) subject = value;
  }
  EXPECT_EQ(to, (std::vector<std::string>{std::string("+4479/TYPE=WAPP") + '\0',
                                          std::string("+4480/TYPE=WAPP") + '\0'}));
  EXPECT_EQ(subject, std::string("Hello") + '\0');
  // The text, the picture and their presentation.
  EXPECT_NE(body.find(std::string("pic.jpg") + '\0'), std::string::npos);
  EXPECT_NE(body.find(std::string("\xFF\xD8\xFF\xE0", 4) + "picture"), std::string::npos);
  EXPECT_NE(body.find("<img src=\"pic.jpg\" region=\"Image\"/>"), std::string::npos);
  EXPECT_EQ(ReadFile(dir_.file("relay/post1.head")).rfind("POST /internalSys=zulk HTTP/1.0", 0),
            0u);
  // Nothing of the submission stays in TEMP, nor the message in the data
  // directory.
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(dir_.file("TEMP"), ec));
  size_t stored = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.file("PLENKODATA"), ec)) {
    if (e.is_regular_file()) ++stored;
  }
  EXPECT_EQ(stored, 0u);
}

// The composed message waits in the relay's data directory, readable by its
// owner only, while the relay takes it.
TEST_F(MmsWebProcessTest, TheStoredMessageIsReadableByItsOwnerOnly) {
  const std::string relay_dir = dir_.file("relay");
  WriteFile(relay_dir + "/hold_posts", "");
  std::string reply;
  std::thread client(
      [&] { reply = Curl("-F Phone=+4479 -F MMSWAPPush=Yes -F MMSText=private " + Url("/")); });
  const bool held = WaitFor([&] { return std::filesystem::exists(relay_dir + "/held"); });
  std::vector<std::pair<std::string, unsigned>> stored;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.file("PLENKODATA"), ec)) {
    struct stat st {};
    if (e.is_regular_file() && ::stat(e.path().c_str(), &st) == 0) {
      stored.emplace_back(e.path().filename().string(), st.st_mode & 07777);
    }
  }
  WriteFile(relay_dir + "/release", "");
  client.join();
  ASSERT_TRUE(held) << reply << gw_->Output();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].second, 0600u) << stored[0].first;
  EXPECT_NE(reply.find("MMSMessageID=m42"), std::string::npos) << reply;
}

// Two clients upload a picture of the same name at once: the first message,
// held up by the fetch of its second content, still carries its own picture
// once the second message has gone, and the second carries the other one.
TEST_F(MmsWebProcessTest, UploadsOfOneNameStayWithTheirOwnMessages) {
  const std::string jpeg("\xFF\xD8\xFF\xE0", 4);
  WriteFile(dir_.file("a/pic.jpg"), jpeg + "first picture");
  WriteFile(dir_.file("b/pic.jpg"), jpeg + "second picture");
  WriteFile(dir_.file("relay/files/hold/slow.jpg"), jpeg + "fetched picture");
  std::string first_reply;
  std::thread first([&] {
    first_reply = Curl("-F Phone=+4479 -F MMSWAPPush=Yes -F 'MMSFile=@" + dir_.file("a/pic.jpg") +
                       "' -F MMSFile=http://127.0.0.1:" + std::to_string(relay_port_) +
                       "/hold/slow.jpg " + Url("/"));
  });
  const bool held = WaitFor([&] { return std::filesystem::exists(dir_.file("relay/held")); });
  const std::string second_reply = held ? Curl("-F Phone=+4480 -F MMSWAPPush=Yes -F 'MMSFile=@" +
                                               dir_.file("b/pic.jpg") + "' " + Url("/"))
                                        : "";
  WriteFile(dir_.file("relay/release"), "");
  first.join();
  ASSERT_TRUE(held) << gw_->Output();
  EXPECT_EQ(second_reply.rfind("HTTP/1.0 200 OK", 0), 0u) << second_reply;
  EXPECT_EQ(first_reply.rfind("HTTP/1.0 200 OK", 0), 0u) << first_reply;
  EXPECT_NE(first_reply.find("MMSMessageID=m42, Recipient=+4479"), std::string::npos)
      << first_reply;

  // The second message was posted first.
  const std::string second = ReadFile(dir_.file("relay/post1.bin"));
  const std::string first_message = ReadFile(dir_.file("relay/post2.bin"));
  EXPECT_NE(second.find("second picture"), std::string::npos);
  EXPECT_EQ(second.find("first picture"), std::string::npos);
  EXPECT_NE(first_message.find("first picture"), std::string::npos);
  EXPECT_NE(first_message.find("fetched picture"), std::string::npos);
  EXPECT_EQ(first_message.find("second picture"), std::string::npos);
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(dir_.file("TEMP"), ec));
}

// A content name reaches only the request's own uploads: a file of the
// upload directory that another request is working with (here the text of a
// message being composed) neither goes into this message nor goes away.
TEST_F(MmsWebProcessTest, ContentNamesReachOnlyTheRequestsOwnUploads) {
  WriteFile(dir_.file("TEMP/6B000001.txt"), "another client's text");
  const std::string reply =
      Curl("-F Phone=+4479 -F MMSWAPPush=Yes -F MMSText=Hi -F MMSFile=6B000001.txt " + Url("/"));
  EXPECT_EQ(reply.rfind("HTTP/1.0 ", 0), 0u) << reply;
  EXPECT_EQ(ReadFile(dir_.file("TEMP/6B000001.txt")), "another client's text");
  EXPECT_EQ(ReadFile(dir_.file("relay/post1.bin")).find("another client"), std::string::npos);
}

TEST_F(MmsWebProcessTest, NotificationQueuedAsWapPush) {
  const std::string conf = std::string(
                               "\x8C\x84\x98"
                               "R9",
                               5) +
                           '\0' +
                           "\x8D\x90\x84\xA3"
                           "body";
  WriteFile(dir_.file("relay/files/m.mms"), conf);
  const std::string reply =
      Curl(Url("/?Phone=%2B4479&MMSURL=127.0.0.1:" + std::to_string(relay_port_) +
               "/m.mms&MMSSUBJECT=News"));
  EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0u) << reply << gw_->Output();
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_.file("Q"), ec)) {
    if (e.path().extension() == ".req") files.push_back(e.path().string());
  }
  ASSERT_EQ(files.size(), 1u) << reply;
  auto keys = Keys(ReadFile(files[0]));
  EXPECT_EQ(keys["UDH"], "0605040B8423F0");
  EXPECT_EQ(keys["PhoneNumber"], "+4479");
  std::string pdu;
  for (size_t i = 0; i + 1 < keys["Data"].size(); i += 2) {
    pdu += static_cast<char>(std::stoi(keys["Data"].substr(i, 2), nullptr, 16));
  }
  ASSERT_GT(pdu.size(), 3u);
  ASSERT_EQ(pdu[1], 0x06);
  const auto fields = MmsFields(pdu.substr(3 + static_cast<uint8_t>(pdu[2])));
  std::map<uint8_t, std::string> by_code(fields.begin(), fields.end());
  EXPECT_EQ(by_code[0x8C], "\x82");
  EXPECT_EQ(by_code[0x98], std::string("R9") + '\0');
  EXPECT_EQ(by_code[0x96], std::string("News") + '\0');
  EXPECT_EQ(by_code[0x83],
            "http://127.0.0.1:" + std::to_string(relay_port_) + "/m.mms" + std::string(1, '\0'));
  EXPECT_EQ(by_code[0x8E], std::string("\x01", 1) + static_cast<char>(conf.size()));
}

// A message holds at most 127 parts, and the text and the presentation made
// for the contents count with them: one of more is refused with the page
// that says so (the compose program refused it, and the sender was told of
// an internal error), nothing of it handed to the relay or left in TEMP. The
// largest that fits goes whole.
TEST_F(MmsWebProcessTest, TheTextAndThePresentationCountWithTheContents) {
  const struct {
    size_t files;
    std::string text;
    std::string why;
  } refused[] = {
      {126, "Hi",
       "126 contents, the text and the presentation made for them would make 128 parts."},
      {127, "", "127 contents and the presentation made for them would make 128 parts."},
  };
  for (const auto& c : refused) {
    const std::string reply = PostMms(c.files, c.text);
    EXPECT_EQ(reply.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << c.files << reply;
    EXPECT_NE(reply.find("Too many contents (at most 127 in one MMS). " + c.why), std::string::npos)
        << reply;
    EXPECT_TRUE(TempIsEmpty()) << c.files;
  }
  EXPECT_EQ(Posts(), 0u);

  const std::string reply = PostMms(125, "Hi");
  EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0u) << reply << gw_->Output();
  ASSERT_EQ(Posts(), 1u);
  const std::string message = ReadFile(dir_.file("relay/post1.bin"));
  EXPECT_EQ(PartCount(message), 127u);
  EXPECT_NE(message.find("<img src=\"f124.jpg\" region=\"Image\"/>"), std::string::npos);
  EXPECT_TRUE(TempIsEmpty());
}

// A URL named in a submission that the gateway does not fetch, for whatever
// reason (nothing listening, an IPv6 address it does not connect to, an
// answer other than success, a success with nothing in it), is refused with
// the page that names it, on every road that fetches; nothing of the
// submission is handed to the relay or queued. (An MMS content was left out
// and the compose program refused what remained, or went as an empty
// picture; a ring tone was sent as an empty one and the sender told it
// went.) The same roads with URLs that answer go through.
TEST_F(MmsWebProcessTest, AUrlNotFetchedIsRefusedByName) {
  const std::string relay = "127.0.0.1:" + std::to_string(relay_port_);
  ServeContentFiles();
  const struct {
    std::string parameter;
    std::string file;
  } roads[] = {{"MMSFile", "pic.jpg"},
               {"RingToneDataURL", "tone.mid"},
               {"PictureMessageDataURL", "pic.jpg"},
               {"MMSURL", "m.mms"}};
  for (const auto& road : roads) {
    const std::string unfetched[] = {
        "http://127.0.0.1:" + std::to_string(FreePort()) + "/" + road.file,
        "http://[::127.0.0.1]:" + std::to_string(relay_port_) + "/" + road.file,
        "http://" + relay + "/missing/" + road.file,
        "http://" + relay + "/empty/" + road.file,
    };
    WriteFile(dir_.file("relay/files/empty/" + road.file), "");
    for (const std::string& url : unfetched) {
      const std::string reply =
          Curl(Url("/?Phone=%2B4479&MMSWAPPush=Yes&" + road.parameter + "=" + PercentEncoded(url)));
      EXPECT_EQ(reply.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << road.parameter << reply;
      EXPECT_NE(reply.find("<HTML><HEAD><TITLE>\r\nInvalid URL\r\n</TITLE></HEAD><BODY><H1>\r\n"
                           "Error: Unable to fetch URL:\r\n</H1>\r\n" +
                           url + "\r\n</BODY></HTML>\r\n"),
                std::string::npos)
          << road.parameter << " " << url << "\n"
          << reply;
    }
  }
  EXPECT_EQ(Posts(), 0u);
  EXPECT_EQ(Queued(), 0u);
  EXPECT_TRUE(TempIsEmpty());

  for (const auto& road : roads) {
    const std::string reply = Curl(Url("/?Phone=%2B4479&MMSWAPPush=Yes&" + road.parameter + "=" +
                                       PercentEncoded("http://" + relay + "/" + road.file)));
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << road.parameter << reply;
  }
  // The content, the tone and the picture by the relay; the announcement as
  // a push.
  EXPECT_EQ(Posts(), 3u);
  EXPECT_EQ(Queued(), 1u);
  EXPECT_NE(ReadFile(dir_.file("relay/post1.bin")).find("picture"), std::string::npos);
  EXPECT_NE(ReadFile(dir_.file("relay/post2.bin")).find("MTrk"), std::string::npos);
  EXPECT_TRUE(TempIsEmpty());
}

// The URLs a submission names are fetched within the time a person waits
// for the answer: a content server that sends a byte a second (it would
// take minutes) is given up and the submission refused with the page that
// names the URL, on every road that fetches, and nothing of it is handed to
// the relay or queued. (The fetch went on for minutes, and the message went
// out after the sender had given up on it.) A slow server that is done
// within that time gives the whole content.
TEST_F(MmsWebProcessTest, ContentPastTheRequestsTimeIsRefusedByName) {
  const std::string relay = "127.0.0.1:" + std::to_string(relay_port_);
  const std::string jpeg("\xFF\xD8\xFF\xE0", 4);
  const struct {
    std::string parameter;
    std::string file;
  } roads[] = {{"MMSFile", "pic.jpg"},
               {"RingToneDataURL", "tone.mid"},
               {"PictureMessageDataURL", "pic.jpg"},
               {"MMSURL", "m.mms"}};
  // 90 octets at a second each.
  std::vector<std::string> urls, replies(std::size(roads));
  for (const auto& road : roads) {
    WriteFile(dir_.file("relay/files/" + road.file), std::string(90, 'x'));
    urls.push_back("http://" + relay + "/trickle/1000/" + road.file);
  }
  std::vector<std::thread> clients;
  for (size_t n = 0; n < std::size(roads); ++n) {
    clients.emplace_back([&, n] {
      replies[n] = Curl(Url("/?Phone=%2B4479&MMSWAPPush=Yes&" + roads[n].parameter + "=" +
                            PercentEncoded(urls[n])));
    });
  }
  for (std::thread& t : clients) t.join();
  for (size_t n = 0; n < std::size(roads); ++n) {
    EXPECT_EQ(replies[n].rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u)
        << roads[n].parameter << replies[n];
    EXPECT_NE(replies[n].find("Error: Unable to fetch URL:\r\n</H1>\r\n" + urls[n] + "\r\n"),
              std::string::npos)
        << roads[n].parameter << replies[n];
  }
  EXPECT_EQ(Posts(), 0u);
  EXPECT_EQ(Queued(), 0u);
  EXPECT_TRUE(TempIsEmpty());
  EXPECT_NE(ReadFile(dir_.file("SMSDEBUG.LOG")).find("fetched within 30 seconds"),
            std::string::npos);

  // 150 octets at 20 ms each: slow, and done in time.
  const std::string picture = jpeg + "slow picture " + std::string(130, 'y') + "end";
  WriteFile(dir_.file("relay/files/slow.jpg"), picture);
  const std::string reply = Curl(Url("/?Phone=%2B4479&MMSWAPPush=Yes&MMSFile=" +
                                     PercentEncoded("http://" + relay + "/trickle/20/slow.jpg")));
  EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("MMSMessageID=m42, Recipient=+4479"), std::string::npos) << reply;
  ASSERT_EQ(Posts(), 1u);
  EXPECT_NE(ReadFile(dir_.file("relay/post1.bin")).find(picture), std::string::npos);
  EXPECT_TRUE(TempIsEmpty());
}

// A requester whose connection is reset while a content of its message is
// being fetched is gone: the fetch is given up, and the message is neither
// composed nor handed to the relay, even once the content could be had. (It
// went out after the requester had left, with nobody told.) One that only
// ends its sending side then waits for its answer and has its message sent.
// (It was taken as gone and answered "500 Internal Error".)
TEST_F(MmsWebProcessTest, ARequesterThatLeavesMidFetchGetsNothingSent) {
  const std::string jpeg("\xFF\xD8\xFF\xE0", 4);
  WriteFile(dir_.file("relay/files/hold/slow.jpg"), jpeg + "fetched picture");
  const std::string request =
      "GET /?Phone=%2B4479&MMSWAPPush=Yes&MMSText=Hi&MMSFile=" +
      PercentEncoded("http://127.0.0.1:" + std::to_string(relay_port_) + "/hold/slow.jpg") +
      " HTTP/1.0\r\n\r\n";
  auto log = [&] { return ReadFile(dir_.file("SMSDEBUG.LOG")); };
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "half-close");
    std::filesystem::remove(dir_.file("relay/held"));
    std::filesystem::remove(dir_.file("relay/release"));
    const size_t posts = Posts();
    // The requester leaves once the content is being held back.
    const int requester = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(requester, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(requester, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(send(requester, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    const bool held = WaitFor([&] { return std::filesystem::exists(dir_.file("relay/held")); });
    std::string answer;
    if (reset) {
      const linger drop{1, 0};
      setsockopt(requester, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
      close(requester);
      const bool seen = WaitFor([&] {
        return log().find("The requester has gone") != std::string::npos || Posts() > posts;
      });
      // The content can be had now: nothing comes of it.
      WriteFile(dir_.file("relay/release"), "");
      ASSERT_TRUE(held) << gw_->Output();
      EXPECT_TRUE(seen);
      // The submission says so once its fetch has returned, after the
      // fetch's own line.
      EXPECT_TRUE(WaitFor([&] {
        return log().find("nothing of the request is sent") != std::string::npos;
      })) << log();
    } else {
      shutdown(requester, SHUT_WR);
      WriteFile(dir_.file("relay/release"), "");
      char buf[4096];
      ssize_t n;
      while ((n = recv(requester, buf, sizeof buf, 0)) > 0) answer.append(buf, n);
      close(requester);
      ASSERT_TRUE(held) << gw_->Output();
      EXPECT_NE(answer.find("MMSMessageID=m42, Recipient=+4479"), std::string::npos) << answer;
    }
    EXPECT_TRUE(WaitFor([&] { return TempIsEmpty(); }));
    EXPECT_EQ(Posts(), posts + (reset ? 0 : 1));
    EXPECT_EQ(Queued(), 0u);
  }
  EXPECT_NE(ReadFile(dir_.file("relay/post1.bin")).find("fetched picture"), std::string::npos);
}

// A requester that ends its sending side after its request (socat, as
// `nc -N` and scripts do) waits for its answer and is served on every road:
// an MMS with uploaded content or content by URL, a ring tone, a picture, an
// MMS notification. (Each was taken as gone: "500 Internal Error", or
// "Unable to fetch URL".)
TEST_F(MmsWebProcessTest, ARequesterThatEndsItsSendingSideIsServed) {
  const std::string relay = "127.0.0.1:" + std::to_string(relay_port_);
  ServeContentFiles();
  const std::string upload =
      "--Qq7\r\nContent-Disposition: form-data; name=\"Phone\"\r\n\r\n+4479\r\n"
      "--Qq7\r\nContent-Disposition: form-data; name=\"MMSWAPPush\"\r\n\r\nYes\r\n"
      "--Qq7\r\nContent-Disposition: form-data; name=\"MMSFile\"; filename=\"up.jpg\"\r\n"
      "Content-Type: image/jpeg\r\n\r\n" +
      std::string("\xFF\xD8\xFF\xE0", 4) + "uploaded picture\r\n--Qq7--\r\n";
  const struct {
    const char* road;
    std::string request;
  } roads[] = {
      {"upload",
       "POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=Qq7\r\nContent-Length: " +
           std::to_string(upload.size()) + "\r\n\r\n" + upload},
      {"MMSFile", "GET /?Phone=%2B4479&MMSWAPPush=Yes&MMSFile=" +
                      PercentEncoded("http://" + relay + "/pic.jpg") + " HTTP/1.0\r\n\r\n"},
      {"RingToneDataURL", "GET /?Phone=%2B4479&MMSWAPPush=Yes&RingToneDataURL=" +
                              PercentEncoded("http://" + relay + "/tone.mid") +
                              " HTTP/1.0\r\n\r\n"},
      {"PictureMessageDataURL", "GET /?Phone=%2B4479&MMSWAPPush=Yes&PictureMessageDataURL=" +
                                    PercentEncoded("http://" + relay + "/pic.jpg") +
                                    " HTTP/1.0\r\n\r\n"},
      {"MMSURL", "GET /?Phone=%2B4479&MMSWAPPush=Yes&MMSURL=" +
                     PercentEncoded("http://" + relay + "/m.mms") + " HTTP/1.0\r\n\r\n"},
  };
  for (const auto& road : roads) {
    WriteFile(dir_.file("request.txt"), road.request);
    // socat ends its sending side at the end of its input, then waits for
    // the answer.
    const std::string reply =
        RunCommand("socat -t 60 -T 90 - TCP:127.0.0.1:" + std::to_string(port_) + " < " +
                   dir_.file("request.txt"));
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << road.road << "\n" << reply;
  }
  // The upload, the content, the tone and the picture by the relay; the
  // announcement as a push.
  EXPECT_EQ(Posts(), 4u);
  EXPECT_EQ(Queued(), 1u);
  EXPECT_NE(ReadFile(dir_.file("relay/post1.bin")).find("uploaded picture"), std::string::npos);
  EXPECT_NE(ReadFile(dir_.file("relay/post2.bin")).find("picture"), std::string::npos);
  EXPECT_NE(ReadFile(dir_.file("relay/post3.bin")).find("MTrk"), std::string::npos);
  EXPECT_EQ(ReadFile(dir_.file("SMSDEBUG.LOG")).find("The requester has gone"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return TempIsEmpty(); }));
}

// The debug log shows a request whose content URL carries credentials, as a
// browser encodes it in the parameter, with the password masked and the rest
// readable; the message is sent with the content fetched. So does one whose
// page encoded it twice (to the gateway a content name, not a URL, whose
// upload it lacks). (The password stood in the log in clear.)
TEST_F(MmsWebProcessTest, EncodedCredentialsAreMaskedInTheDebugLog) {
  WriteFile(dir_.file("relay/files/pic.jpg"), std::string("\xFF\xD8\xFF\xE0", 4) + "picture");
  const std::string reply = Curl(
      Url("/?Phone=%2B4479&MMSWAPPush=Yes&MMSFile=http%3A%2F%2Fbob%3AHidden789z%40127.0.0.1%3A" +
          std::to_string(relay_port_) + "%2Fpic.jpg"));
  EXPECT_NE(reply.find("MMSMessageID=m42, Recipient=+4479"), std::string::npos) << reply;
  ASSERT_EQ(Posts(), 1u);
  EXPECT_NE(ReadFile(dir_.file("relay/post1.bin")).find("picture"), std::string::npos);
  const std::string twice = Curl(
      Url("/?Phone=%2B4479&MMSWAPPush=Yes&MMSFile=http%253a%252f%252fbob%253aHidden789z%2540h%252f"
          "p.jpg"));
  EXPECT_EQ(twice.rfind("HTTP/1.0 ", 0), 0u) << twice;
  EXPECT_EQ(Posts(), 1u);
  // Every line of the requests is written once each connection the log
  // shows is done.
  auto log = [&] { return ReadFile(dir_.file("SMSDEBUG.LOG")); };
  ASSERT_TRUE(WaitFor([&] {
    const std::string text = log();
    return testing_support::Occurrences(text, "Processing request ") == 2 &&
           testing_support::Occurrences(text, "Request processing complete") ==
               testing_support::Occurrences(text, "Processing connection from");
  })) << log();
  const std::string text = log();
  EXPECT_EQ(text.find("Hidden789z"), std::string::npos) << text;
  EXPECT_NE(
      text.find("Processing request /?Phone=%2B4479&MMSWAPPush=Yes&MMSFile=http%3A%2F%2Fbob%3A"
                "****%40127.0.0.1%3A" +
                std::to_string(relay_port_) + "%2Fpic.jpg"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("MMSFile=http%253a%252f%252fbob%253a****%2540h%252fp.jpg"), std::string::npos)
      << text;
}

}  // namespace
