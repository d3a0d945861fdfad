/* The UCP/EMI client library (libmirrow.so): a short-message entity's side of
 * UCP/EMI over a TCP socket that the caller creates (and maybe binds), owns
 * and closes; UCPConnect connects it.
 *
 * The programs load the library by name at run time and bind the nine entry
 * points below with dlsym. Every entry point is a plain C function and nothing
 * throws across it. The library runs no threads: each call works on the
 * caller's thread, and the receive callback runs on that thread inside the
 * call that read the message. Several threads may use the library at once,
 * each with its own socket; per-socket state is kept under a lock.
 *
 * Operations used: 60 (session management, open session), 51 (submit short
 * message), 31 (alert, as the keep-alive), and from the SMSC 52 (deliver short
 * message), 53 (delivery notification) and 31, each answered with an ACK, or
 * a NAck with an error code when malformed. One submit is outstanding at a
 * time; each waits at most MIRROW_RESPONSE_SECONDS for its answer.
 *
 * Texts are UTF-8, or upper-case hexadecimal octets when binary; a UDH is
 * hexadecimal with its length octet first. Message flags are the system's
 * bits (0x02 receipt requested, 0x04 receipt, 0x08 delivered, 0x10 en route,
 * 0x20 failed, 0x40 non-delivery receipt requested).
 *
 * Receipts: when a submit that asked for one is accepted, the SMSC's reference
 * from the acknowledgement ("recipient:timestamp") is stored in the
 * message-id store of libsulmo.so (store "UCP") against the gateway's message
 * id ("OurMsgId=" in the extra parameters) and account ("LocalUser="). A
 * delivery notification then reaches the callback with the gateway's id as
 * message id and "RouteToLocalUser=<account>" in its extra parameters.
 *
 * A link argument may be NULL or empty (a connection that the SMSC opened to
 * the caller's listener); it is handed to the callback as given.
 */
#ifndef PLATFORM_MIRROW_MIRROW_API_H_
#define PLATFORM_MIRROW_MIRROW_API_H_

#ifdef __cplusplus
extern "C" {
#endif

#define MIRROW_LIBRARY_NAME "libmirrow.so"
#define MIRROW_EXPORT __attribute__((visibility("default")))

/* Library results; positive results are the SMSC's error codes (EC). */
#define MIRROW_NO_CONNECTION (-1) /* the connection is broken or was never made */
#define MIRROW_SEND_FAILED (-2)   /* the frame could not be sent whole */
#define MIRROW_NO_RESPONSE (-3)   /* no answer in time, or the connection was lost */
#define MIRROW_BAD_MESSAGE (-4)   /* an address or the message cannot be put into a frame */
#define MIRROW_BAD_ANSWER (-5)    /* a NAck without a readable error code */

/* Seconds a request waits for its answer. */
#define MIRROW_RESPONSE_SECONDS 30

/* A received message: link, sender, recipient, protocol id, data coding, UDH
 * (hex), message (UTF-8 text, or hex octets when binary is non-zero), message
 * flags, binary flag, message id (for a receipt the gateway's own id when the
 * store knows it) and extra parameters. Non-zero when the host has stored
 * the message; zero refuses it (a NAck with error 04, so that the SMSC
 * delivers it again later). */
typedef int (*UCPReceiveMessageCallbackFn)(const char* link, const char* sender,
                                           const char* recipient, int pid, int dcs,
                                           const char* udh_hex, const char* message, int flags,
                                           int binary, const char* message_id,
                                           const char* extra_parameters);

/* Debug log UCPDEBUG.LOG in the host program's directory: non-zero turns it on;
 * with the bit 2 (kDebugModeFileOnly, core/debug_log.h) set its lines go to
 * the file only, never to the error stream. */
MIRROW_EXPORT void UCPSetDebugMode(int debug);
MIRROW_EXPORT void UCPSetReceiveMessageCallback(UCPReceiveMessageCallbackFn callback);
/* Connects the caller's socket to host:port (a host ending in "#" and digits
 * is taken without them). 0 connected, 1 not. */
MIRROW_EXPORT int UCPConnect(int socket, const char* link, const char* host, int port);
/* Opens the session (operation 60) with the user as OAdC and the password.
 * 0 logged in, else the SMSC's error code or a library result. */
MIRROW_EXPORT int UCPBind(int socket, const char* link, const char* user, const char* password);
/* Submits one message (operation 51) and waits for its answer. The fourth
 * argument is not used. extra_parameters: "name=value" items separated by
 * ';' ("OurMsgId=", "LocalUser=" are used). 0 accepted, else the SMSC's error
 * code or a library result. */
MIRROW_EXPORT int UCPSubmitMessage(int socket, const char* link, const char* sender,
                                   const char* unused_text, const char* recipient, int pid,
                                   int dcs, const char* udh_hex, const char* data, int flags,
                                   int binary, const char* extra_parameters);
/* 0 when the connection is broken, 1 while it is usable. */
MIRROW_EXPORT int UCPCheckLinkStatus(int socket, const char* link);
/* Sends an alert (operation 31) with the user as AdC; 0 when any answer came. */
MIRROW_EXPORT int UCPEnquireLink(int socket, const char* link, const char* user);
/* Waits up to wait_seconds for what the SMSC sends, then reads, answers and
 * hands on everything that has arrived. */
MIRROW_EXPORT void UCPYield(int socket, const char* link, int wait_seconds);
/* Text for a result: the SMSC's error codes and the library's own. */
MIRROW_EXPORT const char* UCPErrorText(int code);

/* Entry-point types for the callers' run-time binding. */
typedef void (*UCPSetDebugModeFn)(int);
typedef void (*UCPSetReceiveMessageCallbackFn)(UCPReceiveMessageCallbackFn);
typedef int (*UCPConnectFn)(int, const char*, const char*, int);
typedef int (*UCPBindFn)(int, const char*, const char*, const char*);
typedef int (*UCPSubmitMessageFn)(int, const char*, const char*, const char*, const char*, int,
                                  int, const char*, const char*, int, int, const char*);
typedef int (*UCPCheckLinkStatusFn)(int, const char*);
typedef int (*UCPEnquireLinkFn)(int, const char*, const char*);
typedef void (*UCPYieldFn)(int, const char*, int);
typedef const char* (*UCPErrorTextFn)(int);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PLATFORM_MIRROW_MIRROW_API_H_ */
