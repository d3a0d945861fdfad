#include "wsp/modem_control.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace varsk {
namespace {

TEST(CidReplies, RangesAndMatches) {
  const struct {
    const char* reply;
    unsigned low, high;
  } ranges[] = {{"\r\n+CGDCONT: (1-3),\"IP\",,,(0,1,2),(0,1)\r\nOK\r\n", 1, 3},
                {"+CGDCONT: (1),\"IP\",,,(0)\r\nOK", 1, 1},
                {"+CGDCONT: (0-3),\"IP\"\r\nOK", 0, 0},
                {"+CGDCONT: ,\r\nOK", 0, 0},
                {"OK", 0, 0}};
  for (const auto& r : ranges) {
    const CidRange got = ParseCidRange(r.reply);
    EXPECT_EQ(got.low, r.low) << r.reply;
    EXPECT_EQ(got.high, r.high) << r.reply;
  }

  const std::string list =
      "+CGDCONT: 1,\"IP\",\"internet.example\",\"0.0.0.0\",0,0\r\n"
      "+CGDCONT: 2,\"IP\",\"INTERNET\",\"0.0.0.0\",0,0\r\n"
      "+CGDCONT: 4,\"PPP\",\"wap\",\"\",0,0\r\nOK\r\n";
  const struct {
    const char* apn;
    unsigned cid;
  } matches[] = {{"internet", 2}, {"internet.example", 1}, {"wap", 0}, {"inter", 0}, {"", 0}};
  for (const auto& m : matches) {
    unsigned highest = 0;
    EXPECT_EQ(FindCidForApn(list, m.apn, highest), m.cid) << m.apn;
    EXPECT_EQ(highest, 4u);
  }
  unsigned highest = 0;
  EXPECT_EQ(FindCidForApn("+CGDCONT: 99999999999999,\"IP\",\"x\"", "x", highest), 0u);
}

// A modem that answers each command from a table.
class ScriptedModem : public ModemChannel {
 public:
  std::vector<std::string> written;
  std::deque<std::string> replies;
  bool WriteModemString(std::string_view text) override {
    written.emplace_back(text);
    return true;
  }
  std::string ReadModemReply(size_t, int) override {
    if (replies.empty()) return "";
    std::string r = replies.front();
    replies.pop_front();
    return r;
  }
};

TEST(CidDialogue, DefinesAMissingContext) {
  const struct {
    const char* range;
    const char* command;
    uint16_t cid;
  } cases[] = {{"+CGDCONT: (1-3),\"IP\"\r\nOK\r\n", "AT+CGDCONT=3,\"IP\",\"mms.op\"\r", 3},
               {"+CGDCONT: (1-2),\"IP\"\r\nOK\r\n", "AT+CGDCONT=2,\"IP\",\"mms.op\"\r", 2}};
  for (const auto& c : cases) {
    ScriptedModem modem;
    modem.replies = {c.range, "+CGDCONT: 1,\"IP\",\"a\"\r\n+CGDCONT: 2,\"IP\",\"b\"\r\nOK\r\n",
                     "\r\nOK\r\n", "\r\nOK\r\n"};
    EXPECT_EQ(GetCIDForAPN(modem, "GPRS", "mms.op", true), c.cid);
    EXPECT_EQ(modem.written,
              (std::vector<std::string>{"AT+CGDCONT=?\r", "AT+CGDCONT?\r", c.command, "AT&W\r"}));
  }
  // Without the define flag, with an APN that would break the command, or
  // with a context listing that did not come whole (no OK: contexts in use
  // may be missing from it), nothing is defined.
  const struct {
    const char* apn;
    bool define;
    const char* listing;
  } refusals[] = {{"mms.op", false, "OK\r\n"},
                  {"bad\"apn", true, "OK\r\n"},
                  {"mms.op", true, "+CGDCONT: 1,\"IP\",\"a\"\r\n+CGDCONT: 2,\"IP\",\"b"}};
  for (const auto& r : refusals) {
    ScriptedModem modem;
    modem.replies = {cases[0].range, r.listing, "OK\r\n"};
    EXPECT_EQ(GetCIDForAPN(modem, "GPRS", r.apn, r.define), 0) << r.listing;
    EXPECT_EQ(modem.written.size(), 2u) << r.listing;
  }
}

}  // namespace
}  // namespace varsk
