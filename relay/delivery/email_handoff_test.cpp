#include "relay/delivery/email_handoff.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "accounts/relay_accounts.h"
#include "core/http_test_support.h"
#include "core/spool.h"
#include "core/spool_test_support.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"
#include "relay/delivery/delivery_test_support.h"

namespace gw {
namespace {

using testing_support::Cat;
using testing_support::Entry;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::Text;
using Bytes = testing_support::Bytes;

const Bytes kJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00, 0x01, 0x80,
                     0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0xFF, 0xD9};
const std::string kSmil =
    "<smil><body><img src=\"cid:img1\"/><text src=\"cid:other\"/></body></smil>";

// An m-send-req with a SMIL presentation, an image and a text.
Bytes MultipartMessage() {
  return Cat({{0x8C, 0x80, 0x8D, 0x90, 0x96},
              Text("Hi there"),
              {0x86, 0x80, 0x90, 0x81},
              {0x84, 0x13, 0xB3, 0x89},
              Text("application/smil"),
              {0x03},  // three parts
              Entry(Cat({Text("application/smil"), {0x8E}, Text("s.smil")}),
                    Bytes(kSmil.begin(), kSmil.end())),
              Entry(Cat({{0x9E, 0x8E}, Text("pic.jpg"), {0xC0, 0x22}, Text("<img1>")}), kJpeg),
              Entry(Cat({{0x03, 0x83, 0x81, 0xEA, 0x8E}, Text("t.txt")}), Bytes{'h', 'e', 'y'})});
}

class EmailHandoffTest : public testing_support::RelayTextTest {
 protected:
  std::string RelayIni() const override {
    return "[PLENKO]\r\nHostName=relay.example\r\nDomainName=mms.example\r\n";
  }
  MmsDelivery Delivery(const Bytes& pdu) {
    MmsDelivery d;
    d.recipients = &recipients_;
    d.sender = "+4955/TYPE=PLMN";
    d.message_number = 0x10;
    d.store_path = "20261212/10/00000010";
    d.pdu = pdu;
    return d;
  }
  std::vector<std::string> recipients_ = {"TO: joe@example.org"};
};

TEST_F(EmailHandoffTest, MultipartMessageBecomesAMimeMail) {
  const Bytes pdu = MultipartMessage();
  MmsDelivery d = Delivery(pdu);
  ASSERT_TRUE(HandOffToEmail(d));
  const std::string mail = ReadFile(Path("PLENKOOUT/00000010.RFC"));
  const std::string boundary = "--mime-boundary-mms-message-00000010";
  // The sender a refusal is told to, for the SMTP sender alone.
  EXPECT_TRUE(
      mail.starts_with("X-PLENKO-Report-To: +4955/TYPE=PLMN\r\nFrom: +4955@mms.example\r\n"))
      << mail;
  // A VASP's message names the VASP beside its sender address.
  d.account = "VASP:acme";
  EXPECT_EQ(MailReportToLine(d),
            "X-PLENKO-Report-To: +4955/TYPE=PLMN\r\nX-PLENKO-Report-Submitter: VASP:acme\r\n");

  for (const std::string& line : std::vector<std::string>{
           "From: +4955@mms.example\r\n",
           "To: joe@example.org\r\n",
           "X-Mms-Message-Type: m-retrieve-conf\r\n",
           "Message-ID: <20261212/10/00000010@relay.example>\r\n",
           "Subject: Hi there\r\n",
           "X-Mms-Delivery-Report: Yes\r\n",
           "X-Mms-Read-Reply: No\r\n",
           "Disposition-Notification-To: +4955@mms.example\r\n",
           "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n",
           // The image comes after an empty text part.
           "--" + boundary + "\r\nContent-Type: text/plain\r\n\r\n\r\n--" + boundary +
               "\r\nContent-Type: image/jpeg; name=\"pic.jpg\"\r\n"
               "Content-disposition: attachment; filename=\"pic.jpg\"\r\n"
               "Content-location: pic.jpg\r\nContent-ID: <img1>\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n",
           "Content-Type: text/plain; name=\"t.txt\"; charset=\"utf-8\"\r\n"
           "Content-disposition: inline\r\nContent-location: t.txt\r\n\r\nhey\r\n",
           "--" + boundary + "--\r\n",
       }) {
    EXPECT_NE(mail.find(line), std::string::npos) << line << "\n---\n" << mail;
  }
  EXPECT_EQ(mail.find("Return-Receipt-To"), std::string::npos);
  EXPECT_EQ(mail.find("smil"), std::string::npos) << mail;
  EXPECT_NE(mail.find("/9j/4AAQSkZJRgABgIGCg4SFhoeIiYqL/9k="), std::string::npos) << mail;
}

// Python's mail parser reads the mail back: the addresses, the decoded
// subject, and each leaf part's type, file name and decoded content.
constexpr const char* kMailReader = R"PY(
import email, email.header, sys
m = email.message_from_binary_file(open(sys.argv[1], 'rb'))
subject = str(email.header.make_header(email.header.decode_header(m['Subject'])))
print('FROM', m['From'])
print('TO', m['To'])
print('SUBJECT', subject.encode('utf-8').hex())
for p in m.walk():
    if p.is_multipart():
        print('MULTI', p.get_content_type())
    else:
        print('PART', p.get_content_type(), p.get_filename() or '-', p.get_payload(decode=True).hex())
)PY";

TEST_F(EmailHandoffTest, StandardMailParserReadsTheMailBack) {
  testing_support::WriteFile(Path("reader.py"), kMailReader);
  Bytes pdu = MultipartMessage();
  // Subject in Latin-1: "Caf\xE9 ok?"
  const Bytes subject = Cat({{0x96, 0x0A, 0x84}, Text("Caf\xE9 ok?")});
  pdu.erase(pdu.begin() + 4, pdu.begin() + 4 + 10);  // the plain subject
  pdu.insert(pdu.begin() + 4, subject.begin(), subject.end());
  recipients_ = {"TO: joe@example.org", "TO: ann@example.org"};
  MmsDelivery d = Delivery(pdu);
  ASSERT_TRUE(HandOffToEmail(d));

  testing::PeerProcess reader("python3 " + Path("reader.py") + " " + Path("PLENKOOUT/00000010.RFC"),
                              Path("reader.out"));
  ASSERT_TRUE(reader.started());
  ASSERT_TRUE(testing::WaitUntil([&] { return !reader.running(); }));
  const std::string jpeg_hex = "ffd8ffe000104a4649460001808182838485868788898a8bffd9";
  EXPECT_EQ(reader.output(),
            "FROM +4955@mms.example\n"
            "TO joe@example.org,\n ann@example.org\n"
            "SUBJECT 436166c3a9206f6b3f\n"
            "MULTI multipart/mixed\n"
            "PART text/plain - \n"
            "PART image/jpeg pic.jpg " +
                jpeg_hex +
                "\n"
                "PART text/plain t.txt 686579\n");
}

// A single body goes to mail as the one part it is: its type, and its bytes
// whole in a transfer encoding that mail carries (lines of bytes a mail host
// would rewrite, zeros, text of long lines).
TEST_F(EmailHandoffTest, SingleBodyReachesTheMailReaderWhole) {
  testing_support::WriteFile(Path("reader.py"), kMailReader);
  const Bytes picture = Cat({kJpeg, {'\r', '\n', '.', '\n', '\r', 0x00}});
  const Bytes zeros(3000, 0x00);
  const Bytes long_line(2000, 'a');
  const struct {
    const char* what;
    Bytes type;  // the Content-Type value
    const Bytes& body;
    std::string type_read;
  } cases[] = {
      {"picture", {0x9E}, picture, "image/jpeg"},
      {"zeros", {0x83}, zeros, "text/plain"},
      {"a long line", {0x03, 0x83, 0x81, 0xEA}, long_line, "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("PLENKOOUT/00000010.RFC");
    const std::string out_path = Path(std::string("reader-") + c.what + ".out");
    std::remove(path.c_str());
    const Bytes pdu = Cat({{0x8C, 0x80, 0x84}, c.type, c.body});
    MmsDelivery d = Delivery(pdu);
    ASSERT_TRUE(HandOffToEmail(d));
    testing::PeerProcess reader("python3 " + Path("reader.py") + " " + path, out_path);
    ASSERT_TRUE(reader.started());
    ASSERT_TRUE(testing::WaitUntil([&] { return !reader.running(); }));
    std::string hex;
    for (uint8_t b : c.body) hex += StringPrintf("%02x", b);
    const std::string out = reader.output();
    EXPECT_NE(out.find("\nPART " + c.type_read + " - " + hex + "\n"), std::string::npos)
        << out << ReadFile(path).substr(0, 1500);
    EXPECT_EQ(out.find("MULTI"), std::string::npos) << out;
  }
}

TEST_F(EmailHandoffTest, KeptSmilNamesThePartsInsteadOfTheirIds) {
  Relay().settings.email_keep_smil = true;
  const Bytes pdu = MultipartMessage();
  MmsDelivery d = Delivery(pdu);
  ASSERT_TRUE(HandOffToEmail(d));
  Relay().settings.email_keep_smil = false;
  const std::string mail = ReadFile(Path("PLENKOOUT/00000010.RFC"));
  EXPECT_NE(mail.find("<img src=\"pic.jpg\"/><text src=\"cid:other\"/>"), std::string::npos)
      << mail;
  // The text part is now an attachment too.
  EXPECT_NE(mail.find("Content-disposition: attachment; filename=\"t.txt\"\r\n"),
            std::string::npos);
}

TEST_F(EmailHandoffTest, SoundThatCannotBeConvertedTravelsAsItIs) {
  Relay().settings.convert_email_wav_amr = true;
  const Bytes pdu =
      Cat({{0x8C, 0x80, 0x84, 0xA3, 0x01},
           Entry(Cat({Text("audio/amr"), {0x8E}, Text("s.amr")}), Bytes{'#', '!', 'A'})});
  MmsDelivery d = Delivery(pdu);
  ASSERT_TRUE(HandOffToEmail(d));
  Relay().settings.convert_email_wav_amr = false;
  const std::string mail = ReadFile(Path("PLENKOOUT/00000010.RFC"));
  EXPECT_NE(mail.find("Content-Type: audio/amr; name=\"s.amr\"\r\n"
                      "Content-disposition: attachment; filename=\"s.amr\"\r\n"
                      "Content-Transfer-Encoding: base64\r\n\r\nIyFB\r\n"),
            std::string::npos)
      << mail;
  // The scratch files are gone.
  EXPECT_TRUE(platform::ListDirectory(Path("TEMP/")).empty());
}

TEST_F(EmailHandoffTest, SenderAddressForms) {
  for (const auto& [phone, alias] :
       std::vector<std::pair<std::string, std::string>>{{"+4977", "ann"}, {"+4988", ""}}) {
    std::vector<uint8_t> r(RELAY_USER_RECORD_SIZE, 0);
    accounts::SetTextField(r.data(), accounts::relay_user::kPhoneNumber, phone);
    accounts::SetTextField(r.data(), accounts::relay_user::kAlias, alias);
    ASSERT_NE(PlenkoAddUser(r.data()), 0);
  }
  struct Case {
    const char* sender;
    const char* account;
    bool remove_plus;
    const char* ini;
    const char* from;
  };
  for (const Case& c : std::vector<Case>{
           {"+4977/TYPE=PLMN", "+4977", true, "DomainName=mms.example", "ann@mms.example"},
           {"+4988/TYPE=PLMN", "+4988", true, "DomainName=mms.example", "4988@mms.example"},
           {"+491/TYPE=PLMN", "", true, "DomainName=mms.example", "491@mms.example"},
           {"+491/TYPE=PLMN", "", false, "DomainName=mms.example", "+491@mms.example"},
           {"", "+492", false, "HostName=relay.example", "+492@relay.example"},
           {"+493", "", false, "", "+493@unknown"},
           {"Joe <joe@example.org>", "", true, "DomainName=mms.example", "Joe <joe@example.org>"},
           {"+49\r\nBcc: x@evil", "", false, "DomainName=mms.example", "+49  Bcc: x@evil"},
       }) {
    SCOPED_TRACE(c.sender);
    SetIni("", std::string("[PLENKO]\r\n") + c.ini + "\r\n");
    ResetRelayTextCacheForTesting();
    MmsDelivery d = Delivery({});
    d.sender = c.sender;
    d.account = c.account;
    MailOptions options;
    options.remove_plus = c.remove_plus;
    EXPECT_EQ(MailSenderAddress(d, options), c.from);
  }
}

TEST_F(EmailHandoffTest, AddressLinesTakeOnlyMailAddresses) {
  recipients_ = {"TO: a@x.example",
                 "b@x.example",
                 "CC: c@x.example",
                 "BCC: d@x.example",
                 "TO: +491/TYPE=PLMN",
                 "D-TO: e@x.example",
                 "TO: f@x.example\r\nX-Evil: 1"};
  MmsDelivery d = Delivery({});
  const MailAddresses a = BuildMailAddressLines(d);
  EXPECT_EQ(a.lines,
            "To: a@x.example,\r\n b@x.example,\r\n f@x.example  X-Evil: 1\r\n"
            "Cc: c@x.example\r\n"
            "Bcc: d@x.example\r\n");
  EXPECT_EQ(a.addresses.size(), 5u);
}

TEST(EmailHandoffUnitTest, SubjectsAndContentTypes) {
  ResetRelayTextCacheForTesting();
  struct SubjectCase {
    Bytes field;
    const char* out;
  };
  for (const SubjectCase& c : std::vector<SubjectCase>{
           {Cat({{0x96}, Text("Plain")}), "Subject: Plain\r\n"},
           {Cat({{0x96, 0x0B, 0x84}, Text("Caf\xE9 ok?_")}),
            "Subject: =?utf-8?Q?Caf=C3=A9_ok=3F=5F?=\r\n"},
           {Cat({{0x96, 0x05, 0xEA}, Text("abc")}), "Subject: abc\r\n"},
           {Cat({{0x96, 0x05, 0xEA}, Text("\xC3\xA9t")}), "Subject: =?utf-8?B?w6l0?=\r\n"},
           // UCS-2: a zero octet in most letters, two ending the text.
           {Cat({{0x96, 0x0B, 0x02, 0x03, 0xE8, 0x00, 'A', 0x00, 0xFC, 0x20, 0xAC, 0x00, 0x00}}),
            "Subject: =?utf-8?B?QcO84oKs?=\r\n"},
           {Cat({{0x96}, Text("a\r\nBcc: x")}), "Subject: a  Bcc: x\r\n"},
           {Bytes{0x96, 0x1F}, "Subject: Multimedia Message\r\n"},
           {{}, "Subject: Multimedia Message\r\n"},
       }) {
    const Bytes pdu = Cat({{0x8C, 0x80}, c.field, {0x84, 0xA3}});
    EXPECT_EQ(MailSubject(pdu), c.out) << c.out;
  }

  struct TypeCase {
    Bytes value;
    const char* out;
    bool multipart;
  };
  for (const TypeCase& c : std::vector<TypeCase>{
           {{0xA3}, "multipart/mixed", true},
           {{0xB3}, "multipart/mixed", true},
           {Text("text/html"), "text/html", false},
           {Cat({{0x0C, 0x83, 0x80, 0x33, 0x81, 0x84, 0x85}, Text("a b"), {0x82, 0x9F}}),
            "text/plain; Q=0.50; charset=iso-8859-1; name=a b; version=1", false},
           {Cat({{0x07, 0x83, 0x90, 0x81, 0xEA, 0x99}, Text("x")}),
            "text/plain; secure; charset=utf-8", false},
           {Cat({{0x06, 0x83}, Text("zz"), {0x81, 0xEA}}), "text/plain", false},
           {Bytes{0x1F}, "", false},
           // A Long-integer code, with a charset; quotes and blanks around a
           // text; a multipart type that is a text or a Long-integer.
           {Bytes{0x04, 0x01, 0x1E, 0x81, 0xEA}, "image/jpeg; charset=utf-8", false},
           {Text("\"Audio/AMR\""), "audio/amr", false},
           {Cat({{0x10}, Text(" \"text/plain\""), {0x81, 0xEA}}), "text/plain; charset=utf-8",
            false},
           {Text("text/plain; charset=utf-8"), "text/plain; charset=utf-8", false},
           {Text("\"multipart/related\""), "multipart/mixed", true},
           {Bytes{0x02, 0x01, 0x23}, "multipart/mixed", true},
       }) {
    bool multipart = !c.multipart;
    EXPECT_EQ(WspContentTypeToMime(c.value, &multipart), c.out) << c.out;
    EXPECT_EQ(multipart, c.multipart) << c.out;
  }
}

TEST(EmailHandoffUnitTest, CidReferencesNeedATerminatorAndAKnownId) {
  const std::vector<std::pair<std::string, std::string>> pairs = {{"img1", "pic.jpg"},
                                                                  {"t", "text.txt"}};
  EXPECT_EQ(ReplaceCidReferences("src=\"CID:IMG1\" src='cid:t' src=cid:img12\" <cid:t>", pairs),
            "src=\"pic.jpg\" src='text.txt' src=cid:img12\" <text.txt>");
  EXPECT_EQ(ReplaceCidReferences("cid:", pairs), "cid:");
}

TEST_F(EmailHandoffTest, PlainMessageBodyFollowsTheHeader) {
  const Bytes pdu = Cat({{0x8C, 0x80, 0x84, 0x83}, Bytes{'h', 'e', 'l', 'l', 'o'}});
  recipients_ = {"x@example.org", "CC: y@example.org"};
  MmsDelivery d = Delivery(pdu);
  ASSERT_TRUE(HandOffToEmail(d));
  const std::string mail = ReadFile(Path("PLENKOOUT/00000010.RFC"));
  EXPECT_TRUE(mail.ends_with("Content-Type: text/plain\r\n\r\nhello")) << mail;
  EXPECT_NE(mail.find("Subject: Multimedia Message\r\n"), std::string::npos);
  EXPECT_TRUE(Exists(Path("PLENKOOUT/00000010.RFC")));
}

}  // namespace
}  // namespace gw
