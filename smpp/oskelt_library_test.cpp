// The shared library as the programs bind it: by name, with the nineteen
// entry points and nothing else.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "smpp/oskelt_api.h"

namespace {

struct Closer {
  void operator()(void* h) const { dlclose(h); }
};

TEST(OskeltLibraryTest, ExportsExactlyTheEntryPoints) {
  const std::string path = std::string(GW_OUT_DIR) + "/" + OSKELT_LIBRARY_NAME;
  std::unique_ptr<void, Closer> lib(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name :
       {"SMPPSetDebugMode", "SMPPBind", "SMPPSubmitMessage", "SMPPSubmitMessageAsync", "SMPPUnbind",
        "SMPPConnect", "SMPPErrorText", "SMPPEnquireLink", "SMPPSetReceiveMessageCallback",
        "SMPPYield", "SMPPServerYield", "SMPPServerWaitForLogin", "SMPPServerAcceptLogin",
        "SMPPServerRejectLogin", "SMPPServerSetReceiveMessageCallback", "SMPPServerEnquireLink",
        "SMPPServerSubmitMessage", "SMPPCheckLinkStatus", "SMPPServerSetActivityCallback"}) {
    EXPECT_NE(dlsym(lib.get(), name), nullptr) << name;
  }
  // The library's own copies of the core and platform code stay private.
  EXPECT_EQ(dlsym(lib.get(), "_ZN8platform19GetProgramDirectoryEv"), nullptr);
  EXPECT_EQ(dlsym(lib.get(), "_ZN6oskelt18NextSequenceNumberEv"), nullptr);

  auto error_text = reinterpret_cast<SMPPErrorTextFn>(dlsym(lib.get(), "SMPPErrorText"));
  ASSERT_NE(error_text, nullptr);
  EXPECT_STREQ(error_text(0x0D), "ERROR: Bind Failed");
  EXPECT_STREQ(error_text(-1), "ERROR: Unable to connect to server");
  EXPECT_STREQ(error_text(0x09), "Unknown Error 00000009");

  // Connecting to a port nobody listens on reports "no connection".
  auto connect = reinterpret_cast<SMPPConnectFn>(dlsym(lib.get(), "SMPPConnect"));
  int s = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(connect(s, "link", "127.0.0.1#2", 1), OSKELT_NO_CONNECTION);
  close(s);
}

}  // namespace
