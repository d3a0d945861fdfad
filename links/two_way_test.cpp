#include "links/two_way.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/gsm7.h"
#include "core/http_test_support.h"
#include "core/spool_test_support.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/process.h"
#include "platform/os/socket.h"
#include "tests/support/free_port.h"

namespace gw {
namespace {

using testing::CapturedLog;
using testing::WaitUntil;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

using Fields = std::map<std::string, std::string>;

Fields ParseQueueFile(const std::string& text) {
  Fields out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    size_t eq = line.find('=');
    out[eq == std::string::npos ? line : line.substr(0, eq)] =
        eq == std::string::npos ? "" : line.substr(eq + 1);
    at = end + 2;
  }
  return out;
}

class TwoWayTest : public testing_support::SpoolTest {
 protected:
  // GORVAN.INI with the command entries (1, 2, ... unless the entry gives its
  // own "n=" prefix) and extra lines of [GORVAN].
  void SetCommands(const std::vector<std::string>& entries, const std::string& extra = "",
                   const std::string& relay = "") {
    std::string ini = "[GORVAN]\r\n" + extra;
    int n = 0;
    for (const std::string& e : entries) {
      ++n;
      ini += (e.find('=') != std::string::npos && isdigit(static_cast<unsigned char>(e[0])))
                 ? "ReceiveSMSCommand" + e + "\r\n"
                 : "ReceiveSMSCommand" + std::to_string(n) + "=" + e + "\r\n";
    }
    SetIni(ini, relay);
  }

  std::string QueueDir() const { return Path("Q"); }

  // Queue files by name.
  std::map<std::string, std::string> QueueFiles() const {
    std::map<std::string, std::string> out;
    for (const platform::DirEntry& e : platform::ListDirectory(QueueDir(), "*.req")) {
      out[e.name] = ReadFile(QueueDir() + "/" + e.name);
    }
    return out;
  }

  // The replies queued so far, parsed, and removed from the queue.
  std::vector<Fields> TakeReplies() {
    std::vector<Fields> out;
    for (const auto& [name, text] : QueueFiles()) {
      out.push_back(ParseQueueFile(text));
      std::remove((QueueDir() + "/" + name).c_str());
    }
    return out;
  }

  std::string Script(const std::string& name, const std::string& body) {
    WriteFile(Path(name), body);
    return "/bin/sh " + Path(name);
  }

  static TwoWayMessage Message(const std::string& data, const std::string& recipient = "5555") {
    TwoWayMessage m;
    m.sender = "447700900123";
    m.recipient = recipient;
    m.data = data;
    m.message_id = "5F3A0001.IN";
    m.date = "20240131";
    m.time = "235959";
    return m;
  }
};

TEST(MatchWildcard, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*", "", true},         {"*", "anything", true},  {"", "", true},
      {"", "a", false},        {"help", "HELP", true},   {"help", "helpme", false},
      {"help", "hel", false},  {"h?lp", "HALP", true},   {"?", "", false},
      {"ab*", "abab", true},   {"*ab", "abab", false},  // no backtracking: the first "ab" is taken
      {"*ab", "xxAB", true},   {"a*c", "abbbc", true},   {"a*c", "abbbcd", false},
      {"a*?", "a", false},    // the text is exhausted before "*?"
      {"a*?z", "abc", true},  // an empty literal behind '*' matches at once
      {"44*", "447700", true}, {"4477*", "4412", false}, {"*x*", "abxcd", true},
      {"ab**", "ab", false},  // only a single '*' may be left over
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchWildcard(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
  EXPECT_TRUE(MatchWildcardList("33*, 4477*", "447712"));
  EXPECT_TRUE(MatchWildcardList("5555", "5555"));
  EXPECT_FALSE(MatchWildcardList("33*,4478*", "447712"));
  EXPECT_FALSE(MatchWildcardList("", "447712"));
}

TEST_F(TwoWayTest, ChoosesTheBestScoringEntry) {
  struct Case {
    std::vector<std::string> entries;
    std::string data;
    std::string recipient;
    bool binary;
    std::string command;  // empty: none chosen
    bool reply;
  };
  const std::vector<Case> cases = {
      {{"*\tcmd-star\tNo", "HELP\tcmd-help\tYes"}, "help me", "5555", false, "cmd-help", true},
      {{"*\tcmd-star\tNo", "HELP\tcmd-help\tYes"}, "hello", "5555", false, "cmd-star", false},
      // The exact word scores one more than the pattern's length.
      {{"HELL?\tcmd-pattern", "hello\tcmd-word"}, "Hello you", "5555", false, "cmd-word", false},
      // A matching recipient restriction beats a longer keyword.
      {{"HELPME*\tcmd-long\tNo", "H*\tcmd-restricted\tNo\t1234, 4477*"},
       "helpme",
       "447712",
       false,
       "cmd-restricted",
       false},
      {{"HELPME*\tcmd-long\tNo", "H*\tcmd-restricted\tNo\t1234,4477*"},
       "helpme",
       "3312",
       false,
       "cmd-long",
       false},
      // Once a restriction passed, unrestricted entries are skipped.
      {{"H*\tcmd-restricted\tNo\t4477*", "HELPME\tcmd-long\tNo"},
       "helpme",
       "447712",
       false,
       "cmd-restricted",
       false},
      {{"HELP\tcmd-any\tNo\t*55"}, "help", "12", false, "cmd-any", false},  // "*..." restricts
                                                                            // nothing
      // Binary data only reaches a command that takes @@Binary@@.
      {{"*\tcmd-star\tYes"}, "0A0B", "5555", true, "", false},
      {{"*\tcmd @@Binary@@\tYes"}, "0A0B", "5555", true, "cmd 1", true},
      // Blanks stand in for missing tabs.
      {{"HELP cmd-help Yes"}, "help", "5555", false, "cmd-help", true},
      {{"HELP"}, "help", "5555", false, "", false},
      {{"HELP\tcmd-help"}, "", "5555", false, "", false},
      {{"*\tcmd-star"}, "", "5555", false, "cmd-star", false},
      // Entries 1 to 201 are read whatever the gaps; beyond, only without gaps.
      {{"150=HELP\tcmd-150"}, "help", "5555", false, "cmd-150", false},
      {{"202=HELP\tcmd-202"}, "help", "5555", false, "", false},
  };
  for (const Case& c : cases) {
    SetCommands(c.entries);
    TwoWayMessage m = Message(c.data, c.recipient);
    m.binary = c.binary;
    TwoWayCommand command;
    const bool chosen = GetProgramToExecute(m, command);
    EXPECT_EQ(chosen, !c.command.empty()) << c.entries[0] << " / " << c.data;
    if (chosen) {
      EXPECT_EQ(command.command, c.command) << c.entries[0] << " / " << c.data;
      EXPECT_EQ(command.reply, c.reply) << c.entries[0] << " / " << c.data;
    }
  }

  std::vector<std::string> all;
  for (int i = 1; i <= 202; ++i) all.push_back("NOTHIS\tcmd-" + std::to_string(i));
  all.push_back("HELP\tcmd-203");
  SetCommands(all);
  TwoWayMessage m = Message("help");
  TwoWayCommand command;
  ASSERT_TRUE(GetProgramToExecute(m, command));
  EXPECT_EQ(command.command, "cmd-203");
}

TEST_F(TwoWayTest, ProgramArgumentsAreFilledOneByOne) {
  SetCommands(
      {"*\tprog @@SENDER@@ @@SMS@@ \"--word=@@SMSPREFIX@@\" @@FULLSMS@@ @@RECIP@@ @@Binary@@ "
       "@@PID@@/@@DCS@@ @@UDH@@ @@MESSAGEID@@ @@RECEIPTMESSAGEID@@ @@SERVICETYPE@@ "
       "@@SMSCROUTE@@ @@MSGDATE@@@@MSGTIME@@ @@sms@@\tYes"});
  TwoWayMessage m = Message("Hello   big\tworld \"q\" ");
  m.sender = "+44 7700";
  m.pid = 0x3F;
  m.dcs = 0x08;
  m.udh = "050003010201";
  m.receipt_message_id = "5F000001.REQ";
  m.service_type = "WAP";
  m.route_name = "route 1";
  TwoWayCommand command;
  ASSERT_TRUE(GetProgramToExecute(m, command));
  const std::vector<std::string> expected = {"prog",
                                             "+44 7700",
                                             "big world \"q\" ",
                                             "--word=Hello",
                                             "Hello   big world \"q\" ",
                                             "5555",
                                             "0",
                                             "3F/08",
                                             "050003010201",
                                             "5F3A0001.IN",
                                             "5F000001.req",
                                             "WAP",
                                             "route 1",
                                             "20240131235959",
                                             "big world \"q\" "};
  EXPECT_EQ(platform::SplitCommandLine(command.command), expected) << command.command;
  EXPECT_EQ(m.data, "Hello   big world \"q\" ");  // control characters became blanks

  // A receipt id without ".req" gets one; none gives an empty argument.
  SetCommands({"*\tprog @@RECEIPTMESSAGEID@@ @@UDH@@ end\tNo"});
  m = Message("x");
  m.receipt_message_id = "abc";
  ASSERT_TRUE(GetProgramToExecute(m, command));
  EXPECT_EQ(platform::SplitCommandLine(command.command),
            (std::vector<std::string>{"prog", "abc.req", "", "end"}));
}

TEST_F(TwoWayTest, UrlPlaceholdersArePercentEncoded) {
  SetIni(
      "[GORVAN]\r\nReceiveSMSCommand1=*\thttp://127.0.0.1/in?from=@@SENDER@@&w=@@SMSPREFIX@@&t="
      "@@SMS@@&all=@@FULLSMS@@\r\n[SMPPOptions]\r\ntag1=0x1400\r\n");
  TwoWayMessage m = Message("a&b c=d/\xC3\xA9\nend");
  m.sender = "+44 77";
  m.smpp_options = "SMPPOption_tag1=v 1; SMPPOption_unknown=z";
  TwoWayCommand command;
  ASSERT_TRUE(GetProgramToExecute(m, command));
  EXPECT_EQ(command.command,
            "http://127.0.0.1/in?from=%2B44%2077&w=a%26b&t=c=d/%C3%A9%0Aend"
            "&all=a%26b%20c=d/%C3%A9%0Aend&SMPPOption_tag1=v%201");

  // A charset of its own: the text is converted before it is encoded.
  SetIni(
      "[GORVAN]\r\nReceiveSMSCharset=iso-8859-1\r\nReceiveSMSCommand1=*\thttp://h/?t=@@FULLSMS@@"
      "\r\n");
  m = Message("caf\xC3\xA9");
  ASSERT_TRUE(GetProgramToExecute(m, command));
  EXPECT_EQ(command.command, "http://h/?t=caf%E9");
}

TEST_F(TwoWayTest, MailtoTakesTheAddressFromTheFirstWord) {
  SetCommands({"*\tmailto:@@SMSPREFIX@@\tNo"});
  TwoWayMessage m = Message("bob@example.com   see you @@SENDER@@");
  TwoWayCommand command;
  ASSERT_TRUE(GetProgramToExecute(m, command));
  EXPECT_EQ(command.command, "mailto:bob@example.com");
  EXPECT_EQ(m.data, "see you @@SENDER@@");

  SetCommands({"*\tmailto:ops@example.com @@SENDER@@\tNo"});  // nothing else is filled
  m = Message("hi there");
  ASSERT_TRUE(GetProgramToExecute(m, command));
  EXPECT_EQ(command.command, "mailto:ops@example.com @@SENDER@@");
  EXPECT_EQ(m.data, "hi there");
}

TEST_F(TwoWayTest, MailEntryIsWrittenToThePlenkoQueue) {
  SetIni("", "[PLENKO]\r\nSMSDomainName=sms.example\r\n");
  TwoWayMessage m = Message("line1\r\nline2");
  EXPECT_EQ(ExecuteTwoWayCommand({"mailto:bob@example.com", false}, m, ""), CommandOutcome::kDone);
  // Line breaks in a header value cannot start header lines of their own.
  m.sender = "4477\r\nBcc: victim@example.com";
  EXPECT_EQ(ExecuteTwoWayCommand({"mailto:bob@example.com\nCc: x@example.com", false}, m, ""),
            CommandOutcome::kDone);
  std::vector<std::string> mails;
  for (const platform::DirEntry& e : platform::ListDirectory(Path("PLENKOOUT"), "*.RFC")) {
    mails.push_back(ReadFile(Path("PLENKOOUT/" + e.name)));
  }
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0],
            "To: bob@example.com\r\nFrom: 447700900123@sms.example\r\nSubject: SMS\r\n"
            "Content-type: text/plain; charset=\"utf-8\"\r\n\r\nline1\r\nline2");
  EXPECT_EQ(mails[1].substr(0, mails[1].find("\r\n\r\n")),
            "To: bob@example.comCc: x@example.com\r\n"
            "From: 4477__Bcc__victim_example.com@sms.example\r\nSubject: SMS\r\n"
            "Content-type: text/plain; charset=\"utf-8\"");
  EXPECT_TRUE(QueueFiles().empty());

  // No '@': an error reply and no mail.
  EXPECT_EQ(ExecuteTwoWayCommand({"mailto:bob", true}, Message("x"), ""), CommandOutcome::kDone);
  std::vector<Fields> replies = TakeReplies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["Data"],
            "Invalid e-mail recipient: bob.  Please specify a valid e-mail address to start the "
            "text of your message.");
  EXPECT_EQ(replies[0]["PhoneNumber"], "447700900123");
  EXPECT_EQ(platform::ListDirectory(Path("PLENKOOUT"), "*.RFC").size(), 2u);
}

TEST_F(TwoWayTest, ReplyFilesAreCutIntoParts) {
  const std::string ucs2_char = "\xD0\xB6";  // a Cyrillic letter
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string text;
    bool as_is;
    bool alt;
    std::vector<size_t> sizes;  // septets or UCS-2 units per file
    bool ucs2;
  };
  const std::vector<Case> cases = {
      {std::string(160, 'a'), false, false, {160}, false},
      {std::string(161, 'a'), false, false, {153, 8}, false},
      {std::string(161, 'a'), false, true, {153, 10}, false},  // CR septet + 152, CR + 9
      {std::string(161, 'a'), true, false, {161}, false},
      {repeat(ucs2_char, 70), false, false, {70}, true},
      {repeat(ucs2_char, 71), false, false, {63, 8}, true},
      {repeat(ucs2_char, 71), true, false, {70}, true},
  };
  for (const Case& c : cases) {
    Gateway().settings.send_long_messages_as_is = c.as_is;
    Gateway().settings.alt_long_text = c.alt;
    Gateway().settings.long_text_dcs = 0xF0;
    BuildSMSReply("447700", "5555", c.text);
    std::vector<Fields> files = TakeReplies();
    const std::string label = std::to_string(c.text.size()) + (c.as_is ? " as is" : "") +
                              (c.alt ? " alt" : "") + (c.ucs2 ? " ucs2" : "");
    ASSERT_EQ(files.size(), c.sizes.size()) << label;
    const bool parts = c.sizes.size() > 1;
    for (size_t i = 0; i < files.size(); ++i) {
      Fields& f = files[i];
      size_t size = 0;
      if (c.ucs2) {
        size = f["Data"].size() / 4;
      } else if (parts) {
        std::vector<uint8_t> septets(400);
        size = UnpackHexSeptets(f["Data"], septets, 6);
        if (c.alt) {
          EXPECT_EQ(septets[0], 0x0D) << label;
        }
      } else {
        size = f["Data"].size();
      }
      EXPECT_EQ(size, c.sizes[i]) << label << " part " << i;
      EXPECT_EQ(f["dcs"], c.ucs2 ? "08" : parts ? "F0" : "00") << label;
      EXPECT_EQ(f["Binary"], (c.ucs2 || parts) ? "1" : "0") << label;
      EXPECT_EQ(f.count("UDH"), parts ? 1u : 0u) << label;
      EXPECT_EQ(f.count("Sender"), (parts && c.ucs2) ? 1u : 0u) << label;
      if (parts) {
        EXPECT_EQ(f["UDH"].substr(0, 6), "050003") << label;
        EXPECT_EQ(f["UDH"].substr(10), "0" + std::to_string(i + 1)) << label;
        EXPECT_EQ(f["UDH"].substr(8, 2), "02") << label;
      }
    }
  }
  Gateway().settings = GatewaySettings{};

  // The whole files, one single and one part.
  BuildSMSReply("447700", "5555", "Hi\r\nthere \xCE\x91");  // Greek Alpha goes out as A
  std::map<std::string, std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->second,
            "[SMS]\r\nSubmittedBy=Auto-response to 447700\r\nSubmitUser=internalsys-2way\r\n"
            "PhoneNumber=447700\r\nData=Hi\\r\\nthere A\r\npid=00\r\ndcs=00\r\nBinary=0\r\n");
  TakeReplies();
  BuildSMSReply("447700", "5555", repeat(ucs2_char, 71));
  files = QueueFiles();
  ASSERT_EQ(files.size(), 2u);
  const std::string& second = files.rbegin()->second;
  const std::string udh = ParseQueueFile(second)["UDH"];
  EXPECT_EQ(
      files.rbegin()->first,
      "SAR-447700-" + StringPrintf("%x", std::stoi(udh.substr(6, 2), nullptr, 16)) + "-2-2.req");
  EXPECT_EQ(second,
            "[SMS]\r\nSubmittedBy=Auto-response to 447700\r\nSubmitUser=internalsys-2way\r\n"
            "Sender=5555\r\nPhoneNumber=447700\r\nData=" +
                repeat("0436", 8) + "\r\nUDH=" + udh + "\r\npid=00\r\ndcs=08\r\nBinary=1\r\n");
}

// A sender without a number (an alphanumeric name) gets no reply, neither a
// command's output nor an error text: the reply would leave with an empty
// destination. The debug log says why.
TEST_F(TwoWayTest, SenderWithoutNumberGetsNoReply) {
  const std::string reply = Script("thanks.sh", "printf 'Thanks'\n");
  SetCommands({"*\t" + reply + "\tYes"});
  for (const char* sender : {"VODAFONE", "", "+", "Shop-Info"}) {
    SCOPED_TRACE(std::string("[") + sender + "]");
    TwoWayMessage m = Message("hello");
    m.sender = sender;
    CapturedLog log;
    TwoWayCommand command;
    ASSERT_TRUE(GetProgramToExecute(m, command));
    EXPECT_EQ(ExecuteTwoWayCommand(command, m, ""), CommandOutcome::kDone);
    EXPECT_EQ(ExecuteTwoWayCommand({"mailto:bob", true}, m, ""), CommandOutcome::kDone);
    EXPECT_TRUE(TakeReplies().empty());
    const std::string logged = log.Take();
    EXPECT_NE(logged.find("No reply sent: the sender address \"" + std::string(sender) +
                          "\" is not a phone number"),
              std::string::npos)
        << logged;
  }
  TwoWayMessage m = Message("hello");
  m.sender = "+44 (7700) 900123";  // the link cleans it to +447700900123
  EXPECT_EQ(ExecuteTwoWayCommand({reply, true}, m, ""), CommandOutcome::kDone);
  const std::vector<Fields> replies = TakeReplies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].at("PhoneNumber"), "+44 (7700) 900123");
  EXPECT_EQ(replies[0].at("Data"), "Thanks");
}

TEST_F(TwoWayTest, ProgramOutputBecomesTheReply) {
  const std::string reply =
      Script("reply.sh", "printf '  \\n Hi %s, you said: %s' \"$1\" \"$2\"\n");
  SetCommands({"*\t" + reply + " @@SENDER@@ @@SMS@@\tYes"});
  TwoWayMessage m = Message("ECHO hello there");
  TwoWayCommand command;
  ASSERT_TRUE(GetProgramToExecute(m, command));
  EXPECT_EQ(ExecuteTwoWayCommand(command, m, ""), CommandOutcome::kDone);
  std::vector<Fields> replies = TakeReplies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["Data"], "Hi 447700900123, you said: hello there");
  EXPECT_EQ(replies[0]["PhoneNumber"], "447700900123");
  EXPECT_EQ(replies[0]["SubmittedBy"], "Auto-response to 447700900123");
  EXPECT_TRUE(platform::ListDirectory(dir_.path(), "*.tmp").empty());  // output file removed

  // Blank output: no reply.
  {
    CapturedLog log;
    const std::string blank = Script("blank.sh", "printf '  \\n\\t '\n");
    EXPECT_EQ(ExecuteTwoWayCommand({blank, true}, m, ""), CommandOutcome::kDone);
    EXPECT_NE(log.Take().find("Command response is blank, no reply will be sent"),
              std::string::npos);
  }
  EXPECT_TRUE(TakeReplies().empty());

  // Output beyond 10239 bytes is not read.
  {
    CapturedLog log;
    const std::string big = Script("big.sh", "head -c 30000 /dev/zero | tr '\\0' a\n");
    EXPECT_EQ(ExecuteTwoWayCommand({big, true}, m, ""), CommandOutcome::kDone);
    EXPECT_NE(log.Take().find(": " + std::string(kTwoWayOutputMax, 'a') + "\n"), std::string::npos);
  }
  EXPECT_FALSE(TakeReplies().empty());

  // A program that cannot start: the error reply, with or without the flag.
  for (bool flag : {true, false}) {
    EXPECT_EQ(ExecuteTwoWayCommand({Path("missing-program") + " x", flag}, m, ""),
              CommandOutcome::kDone);
    replies = TakeReplies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["Data"],
              "Command not completed.  System error executing associated command.");
  }
  EXPECT_TRUE(platform::ListDirectory(dir_.path(), "*.tmp").empty());
}

TEST_F(TwoWayTest, ValuesFromThePhoneCannotRunCommands) {
  const std::string marker = Path("touched");
  const std::string args = Script(
      "args.sh", "for a in \"$@\"; do printf '[%s]' \"$a\"; done > " + Path("args.out") + "\n");
  SetCommands({"*\t" + args + " @@SENDER@@ \"to: @@RECIP@@\" @@SMS@@\tNo"});
  const std::string touch = "touch " + marker;
  struct Case {
    std::string sender;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"x; " + touch, "cmd $(" + touch + ")"},
      {"x && " + touch, "cmd `" + touch + "`"},
      {"\"; " + touch + "; \"", "cmd \" " + touch + " \""},
      {"a\\\" b \\\\\" c", "cmd a\\ b\\\\ \" \\\\\""},
      {"trail\\", "cmd |" + touch + " > x"},
      {"", "cmd"},
  };
  for (const Case& c : cases) {
    TwoWayMessage m = Message(c.text);
    m.sender = c.sender;
    TwoWayCommand command;
    ASSERT_TRUE(GetProgramToExecute(m, command));
    std::remove(Path("args.out").c_str());
    EXPECT_EQ(ExecuteTwoWayCommand(command, m, ""), CommandOutcome::kDone);
    const std::string sms = c.text.substr(std::min<size_t>(4, c.text.size()));
    EXPECT_EQ(ReadFile(Path("args.out")), "[" + c.sender + "][to: 5555][" + sms + "]")
        << command.command;
    EXPECT_FALSE(Exists(marker)) << command.command;
  }

  // The phone does not choose the program either.
  SetCommands({"*\t@@SMSPREFIX@@ " + marker + "\tNo"});
  TwoWayMessage m = Message("/usr/bin/touch x");
  TwoWayCommand command;
  ASSERT_TRUE(GetProgramToExecute(m, command));
  EXPECT_EQ(ExecuteTwoWayCommand(command, m, ""), CommandOutcome::kDone);
  EXPECT_FALSE(Exists(marker));
  std::vector<Fields> replies = TakeReplies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["Data"],
            "Command not completed.  System error executing associated command.");
}

TEST_F(TwoWayTest, ProgramOutlivingTheWaitRunsOnAndIsReaped) {
  const std::string pid_file = Path("child.pid");
  const std::string release = Path("release");
  const std::string slow =
      Script("slow.sh", "echo $$ > " + pid_file + ".new; mv " + pid_file + ".new " + pid_file +
                            "\nwhile [ ! -e " + release + " ]; do sleep 0.02; done\necho done\n");
  EXPECT_EQ(ExecuteTwoWayCommand({slow, true}, Message("x"), "", 0), CommandOutcome::kDone);
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(pid_file).empty(); }));
  const pid_t pid = std::stoi(ReadFile(pid_file));
  const std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(::kill(pid, 0), 0);  // still running after the wait
  WriteFile(release, "");
  // Once it ends it is reaped: no zombie is left behind.
  EXPECT_TRUE(WaitUntil([&] { return !Exists(proc); })) << ReadFile(proc + "/stat");
}

// A small HTTP server on 127.0.0.1 with canned answers.
class CannedHttpServer {
 public:
  CannedHttpServer()
      : listener_(platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort())) {
    if (listener_) thread_ = std::thread([this] { Run(); });
  }
  ~CannedHttpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return listener_ ? listener_->port() : 0; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }

 private:
  static std::string Answer(const std::string& path) {
    auto respond = [](const std::string& status, const std::string& type, const std::string& body) {
      return "HTTP/1.1 " + status + "\r\n" +
             (type.empty() ? "" : "Content-Type: " + type + "\r\n") +
             "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
             body;
    };
    if (path == "/plain") return respond("200 OK", "text/plain; charset=utf-8", " \r\n Balance 5");
    if (path == "/latin1") return respond("200 OK", "TEXT/PLAIN", "caf\xE9");
    if (path == "/html") return respond("200 OK", "text/html", "<p>hi</p>");
    if (path == "/blank") return respond("200 OK", "text/plain", " \r\n ");
    if (path == "/nostatus") return respond("OK", "text/plain", "odd");
    return respond("404 Not Found", "text/plain", "missing");
  }

  void Run() {
    while (!stop_) {
      auto accepted = listener_->Accept(50);
      if (accepted.status != platform::TcpListener::AcceptStatus::kAccepted) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        long n = platform::Receive(accepted.socket.fd(), buf, sizeof buf, 5000);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      size_t start = request.find(' ') + 1;
      std::string path = request.substr(start, request.find(' ', start) - start);
      platform::SendAll(accepted.socket.fd(), Answer(path), 5000);
    }
  }

  std::optional<platform::TcpListener> listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(TwoWayTest, UrlAnswersDecideOutcomeAndReply) {
  CannedHttpServer server;
  ASSERT_NE(server.port(), 0);
  const std::string invalid = "Command not completed.  Request returned invalid content type:  ";
  struct Case {
    std::string path;
    bool reply_flag;
    CommandOutcome outcome;
    std::string reply;  // empty: none queued
  };
  const std::vector<Case> cases = {
      {"/missing", true, CommandOutcome::kBad, ""},
      {"/plain", true, CommandOutcome::kDone, "Balance 5"},
      {"/plain", false, CommandOutcome::kDone, ""},
      {"/html", true, CommandOutcome::kDone, invalid + "text/html"},
      {"/blank", true, CommandOutcome::kDone, ""},
      {"/nostatus", false, CommandOutcome::kDone, ""},  // not a number: not an error
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExecuteTwoWayCommand({server.url(c.path), c.reply_flag}, Message("x"), ""), c.outcome)
        << c.path;
    std::vector<Fields> replies = TakeReplies();
    ASSERT_EQ(replies.size(), c.reply.empty() ? 0u : 1u) << c.path;
    if (!c.reply.empty()) {
      EXPECT_EQ(replies[0]["Data"], c.reply) << c.path;
    }
  }

  // The answer is read in the ReceiveSMSCharset.
  SetIni("[GORVAN]\r\nReceiveSMSCharset=ISO-8859-1\r\n");
  EXPECT_EQ(ExecuteTwoWayCommand({server.url("/latin1"), true}, Message("x"), ""),
            CommandOutcome::kDone);
  std::vector<Fields> replies = TakeReplies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["Data"], "caf\xC3\xA9");

  // Nobody listening: try again on the next pass.
  const uint16_t closed = testing::FreePort();
  EXPECT_EQ(ExecuteTwoWayCommand({"http://127.0.0.1:" + std::to_string(closed) + "/", true},
                                 Message("x"), ""),
            CommandOutcome::kKeepForNextPass);
  EXPECT_TRUE(TakeReplies().empty());
}

}  // namespace
}  // namespace gw
