#include "core/link_section_name.h"

#include <gtest/gtest.h>

#include "core/gateway_settings.h"

namespace gw {
namespace {

TEST(LinkSectionNameTest, PrefixesAndBrackets) {
  struct Case {
    const char* link;
    const char* section;
  };
  const Case cases[] = {
      {"SMPP - smsc.example:2775", "SMPP - smsc.example:2775"},
      {"smpp - lower", "smpp - lower"},
      {"HTTP - provider", "HTTP - provider"},
      {"UCP - 10.0.0.1:5000", "UCP - 10.0.0.1:5000"},
      {"CIMD - host:9971", "CIMD - host:9971"},
      {"COM1:", "Modem - COM1:"},
      {"SDKLink - VirtualSMSC", "Modem - SDKLink - VirtualSMSC"},
      {"SMPP-nospace", "Modem - SMPP-nospace"},
      {"Modem [2]", "Modem - Modem \\x5B2\\x5D"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LinkNameToSectionName(c.link), c.section) << c.link;
  }
  // The reverse mapping gives the brackets back.
  EXPECT_EQ(SectionNameToLinkName(LinkNameToSectionName("SMPP - a[b]")), "SMPP - a[b]");
}

}  // namespace
}  // namespace gw
