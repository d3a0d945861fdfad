#include "relay/delivery/relay_admin_pages.h"

#include <gtest/gtest.h>

#include "relay/delivery/relay_pages_test_support.h"

namespace gw {
namespace {

using testing_support::RelayPagesTest;
using testing_support::WriteFile;

class RelayAdminPagesTest : public RelayPagesTest {
 protected:
  void SetUp() override {
    RelayPagesTest::SetUp();
    WriteTemplate("PLENKOADMIN", "INDEX.HTM", "index @@PostURL@@ @@QuitURL@@\r\n");
    WriteTemplate("PLENKOADMIN", "USERS.HTM",
                  "@@BeginIfError@@\r\nERR:@@ErrorMessage@@\r\n@@EndIfError@@\r\n"
                  "<OPTION VALUE=\"@@UserGroupTop@@\">@@UserGroupText@@\r\n"
                  "<OPTION>@@DefinedUsers@@\r\n");
    WriteTemplate("PLENKOADMIN", "NEWUSER.HTM",
                  "form old=@@OldPhoneNumber@@ alias=@@Alias@@ full=@@FullName@@\r\n"
                  "@@BeginIfError@@\r\nERR:@@ErrorMessage@@\r\n@@EndIfError@@\r\n");
  }
  std::string Admin(const std::string& request, const std::string& peer = "127.0.0.1") {
    return ServeLogIn([&](Connection& c, std::string_view r,
                          PutOffAnswer& put_off) { ProcessRelayAdminRequest(c, r, peer, put_off); },
                      request);
  }
};

TEST_F(RelayAdminPagesTest, AccessNeedsTheAddressAndTheRelayAdministrator) {
  const std::string unauthorised =
      "HTTP/1.0 401 Auth Required\r\nWWW-Authenticate: Basic realm=\"PLENKO "
      "Administration\"\r\n\r\n";
  EXPECT_EQ(Admin(Get("/ADMIN", "")), unauthorised);
  EXPECT_EQ(Admin(Get("/ADMIN", Auth("admin:wrong"))), unauthorised);
  EXPECT_EQ(Admin(Get("/ADMIN", Auth("ADMIN:secret"))),
            "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\nindex /ADMIN /ADMIN\r\n");
  // The gateway's administrator is not the relay's.
  SetIni("[GORVAN]\r\nAdminUser=admin\r\nAdminPassword=" +
             ScramblePassword(kPasswordScrambleKey, "Secret") + "\r\n",
         "[PLENKO]\r\n");
  EXPECT_EQ(Admin(Get("/ADMIN")), unauthorised);

  SetRelayIni("");
  Relay().settings.admin_ip_address_list = {"10.0.0.*"};
  const std::string refused = Admin(Get("/ADMIN"), "127.0.0.1");
  EXPECT_EQ(refused.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << refused;
  EXPECT_TRUE(Has(refused, "ERROR:  Connection not allowed from 127.0.0.1.")) << refused;
  EXPECT_EQ(Admin(Get("/ADMIN"), "10.0.0.7").rfind("HTTP/1.0 200 OK", 0), 0u);
}

TEST_F(RelayAdminPagesTest, IndexOptionsAndFiles) {
  EXPECT_TRUE(Has(Admin(Post("/ADMIN", "AdminSelectOption=Go&AdminOption=users")), "All Users"));
  // The administrator's password change has no page: no answer at all.
  EXPECT_EQ(Admin(Post("/ADMIN", "AdminSelectOption.x=3&AdminOption=ChgPass")), "");
  EXPECT_TRUE(Has(Admin(Post("/ADMIN", "AdminOption=Users")), "index /ADMIN"));

  WriteTemplate("PLENKOADMIN", "logo.gif", "GIF89a");
  EXPECT_EQ(Admin(Get("/ADMIN/LOGO.GIF")),
            "HTTP/1.0 200 OK\r\nContent-Type: image/gif\r\nContent-Length: 6\r\n\r\nGIF89a");
  // A template is sent as it is; a query makes the list path a file name.
  EXPECT_TRUE(Has(Admin(Get("/ADMIN/INDEX.HTM")), "index @@PostURL@@"));
  const std::string not_found = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(Admin(Get("/ADMIN/USERS?x=1")), not_found);
  WriteFile(Path("PLENKO.SECRET"), "secret");
  EXPECT_EQ(Admin(Get("/ADMIN/../PLENKO.SECRET")), not_found);
  EXPECT_EQ(Admin(Get("/ADMIN/..%2FPLENKO.SECRET")), not_found);

  std::remove(Path("PLENKOADMIN/INDEX.HTM").c_str());
  EXPECT_EQ(Admin(Get("/ADMIN")), "HTTP/1.0 404 File Not Found\r\n\r\n");
  std::remove(Path("PLENKOADMIN/USERS.HTM").c_str());
  EXPECT_EQ(Admin(Get("/ADMIN/users")), not_found);
}

TEST_F(RelayAdminPagesTest, UserPagesUseTheRelaysPasswordsAndRealms) {
  SetRelayIni("AdminPasswordDelete=Del\r\nAdminPasswordModify=Mod\r\n");
  AddUser("+4470", "ann", "pw", "Ann <b>");
  // The delete password opens the pages but does not change users.
  const std::string refused =
      Admin(Post("/ADMIN/USERS",
                 "SaveUser=Save&OldPhoneNumber=%2B4470&NewPhoneNumber=%2B4470&Alias=ann&FullName=X",
                 Auth("admin:Del")));
  EXPECT_EQ(refused,
            "HTTP/1.0 401 Auth Required\r\n"
            "WWW-Authenticate: Basic realm=\"PLENKO Administration Modify User\"\r\n\r\n");
  EXPECT_EQ(FindRelayUser("+4470")->full_name, "Ann <b>");
  EXPECT_TRUE(
      Has(Admin(Post("/ADMIN/USERS", "DeleteUser=Delete&DefinedUsers=%2B4470", Auth("admin:Mod"))),
          "PLENKO Administration Delete User"));

  // Values are escaped on the pages.
  const std::string list = Admin(Get("/ADMIN/USERS", Auth("admin:Mod")));
  EXPECT_TRUE(Has(list, "<OPTION>+4470 - Ann &lt;b&gt;\r\n")) << list;

  const std::string saved = Admin(
      Post("/ADMIN/USERS",
           "SaveUser=Save&OldPhoneNumber=%2B4470&NewPhoneNumber=%2B4471&Alias=ann&FullName=Ann",
           Auth("admin:Mod")));
  EXPECT_TRUE(Has(saved, "<OPTION SELECTED>+4471 - Ann\r\n")) << saved;
  EXPECT_FALSE(FindRelayUser("+4470"));
  EXPECT_EQ(AliasOwner("ann"), "+4471");

  const std::string found =
      Admin(Post("/ADMIN/USERS", "FindUser=Find&FindUserText=ANN", Auth("admin:Mod")));
  EXPECT_TRUE(Has(found, "form old=+4471 alias=ann full=Ann\r\n")) << found;
}

}  // namespace
}  // namespace gw
