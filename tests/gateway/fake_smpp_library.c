/* A stand-in SMPP library for binding tests: every entry point exists and
 * reports "not connected", except those left out by the build variant. */
#define EXPORT __attribute__((visibility("default")))
EXPORT void SMPPSetDebugMode(int on) { (void)on; }
EXPORT int SMPPBind(void) { return -1; }
EXPORT int SMPPSubmitMessage(void) { return -1; }
EXPORT int SMPPSubmitMessageAsync(void) { return -1; }
EXPORT int SMPPUnbind(void) { return -1; }
EXPORT int SMPPConnect(void) { return -1; }
EXPORT int SMPPErrorText(void) { return -1; }
EXPORT int SMPPEnquireLink(void) { return -1; }
EXPORT int SMPPSetReceiveMessageCallback(void) { return 0; }
EXPORT int SMPPYield(void) { return -1; }
EXPORT int SMPPServerYield(void) { return -1; }
EXPORT int SMPPServerWaitForLogin(void) { return -1; }
EXPORT int SMPPServerAcceptLogin(void) { return -1; }
EXPORT int SMPPServerRejectLogin(void) { return -1; }
EXPORT int SMPPServerSetReceiveMessageCallback(void) { return 0; }
EXPORT int SMPPServerEnquireLink(void) { return -1; }
EXPORT int SMPPServerSubmitMessage(void) { return -1; }
#ifndef OMIT_CHECK_LINK_STATUS
EXPORT int SMPPCheckLinkStatus(void) { return -1; }
#endif
#ifndef OMIT_ACTIVITY_CALLBACK
EXPORT int SMPPServerSetActivityCallback(void) { return 0; }
#endif
