/* The CIMD2 client library (libtrevane.so): login, submit, alive and the
 * receive side of CIMD2 over a TCP socket that the caller creates, owns and
 * closes (CIMDConnect connects it).
 *
 * The gateway loads the library by name at run time and binds the nine entry
 * points below with dlsym. Every entry point is a plain C function and nothing
 * throws across it. The library runs no threads: every call works on the
 * caller's thread, and the receive callback runs on that thread inside
 * CIMDYield. Several threads may use the library at once, each on its own
 * socket; the state of a connection (packet numbers, bytes read ahead, login)
 * is kept per socket under a lock.
 *
 * Results: 0 success; TREVANE_* (below zero) the library's own failures; any
 * other value is the error code (900) the SMSC answered with. CIMDErrorText
 * gives the text of each.
 *
 * A link name may be NULL or empty (connections that the SMSC opened to the
 * gateway's listener).
 */
#ifndef PLATFORM_TREVANE_TREVANE_API_H_
#define PLATFORM_TREVANE_TREVANE_API_H_

#ifdef __cplusplus
extern "C" {
#endif

#define TREVANE_LIBRARY_NAME "libtrevane.so"
#define TREVANE_EXPORT __attribute__((visibility("default")))

/* Library results. */
#define TREVANE_NO_CONNECTION (-1) /* the socket could not be connected */
#define TREVANE_SEND_FAILED (-2)   /* the packet could not be sent whole */
#define TREVANE_NO_RESPONSE (-3)   /* no response in time or the connection was lost */
#define TREVANE_NACK (-4)          /* the SMSC refused the packet (nack) */
#define TREVANE_BAD_MESSAGE (-5)   /* the message cannot be coded (bad UDH or data) */

/* Message flags the library reads on submit (the system-wide bits). */
#define TREVANE_FLAG_RECEIPT_REQUESTED 0x02
#define TREVANE_FLAG_IS_RECEIPT 0x04
#define TREVANE_FLAG_DELIVERED 0x08
#define TREVANE_FLAG_EN_ROUTE 0x10
#define TREVANE_FLAG_FAILED 0x20
#define TREVANE_FLAG_NON_DELIVERY_RECEIPT 0x40

/* A message (or a status report, as receipt text) from the SMSC: link name
 * ("" for none), sender, recipient, protocol id, data coding scheme, UDH as
 * hexadecimal text with its length octet first, message (UTF-8 text, or
 * hexadecimal octets when binary is non-zero) and the binary flag. Non-zero
 * when the host has stored it; zero refuses it (an error answer, so that the
 * SMSC delivers it again later). */
typedef int (*CIMDReceiveMessageCallbackFn)(const char* link, const char* sender,
                                            const char* recipient, int pid, int dcs,
                                            const char* udh_hex, const char* message, int binary);

/* Debug log CIMDDEBUG.LOG in the host program's directory: non-zero turns it
 * on; with the bit 2 (kDebugModeFileOnly, core/debug_log.h) set its lines go
 * to the file only, never to the error stream. */
TREVANE_EXPORT void CIMDSetDebugMode(int debug);
TREVANE_EXPORT void CIMDSetReceiveMessageCallback(CIMDReceiveMessageCallbackFn callback);
/* Connects the caller's socket to host:port (a host ending in "#" and digits
 * is taken without them; a name's addresses are tried in turn). 0 connected,
 * TREVANE_NO_CONNECTION not. */
TREVANE_EXPORT int CIMDConnect(const char* link, int socket, const char* host, int port);
/* Login with user identity and password: 0 logged in, else an error code. */
TREVANE_EXPORT int CIMDBind(const char* link, int socket, const char* user, const char* password);
/* Submits one message: data is UTF-8 text, or hexadecimal octets when binary
 * is non-zero or a UDH is given; flags 0x02 or 0x40 ask for a status report.
 * unused_text is ignored. 0 accepted, else an error code. */
TREVANE_EXPORT int CIMDSubmitMessage(const char* link, int socket, const char* sender,
                                     const char* unused_text, const char* recipient, int pid,
                                     int dcs, const char* udh_hex, const char* data, int flags,
                                     int binary);
/* 1 usable, 0 broken (the peer closed or the socket failed). */
TREVANE_EXPORT int CIMDCheckLinkStatus(const char* link, int socket);
/* Sends alive and waits for its answer: 0 answered, else an error code. */
TREVANE_EXPORT int CIMDEnquireLink(const char* link, int socket, const char* user);
/* Reads what the SMSC sent for up to wait_seconds (0: only what is already
 * waiting), answers it and calls the receive callback. */
TREVANE_EXPORT void CIMDYield(const char* link, int socket, int wait_seconds);
/* Text of a result; never NULL. */
TREVANE_EXPORT const char* CIMDErrorText(int code);

/* Entry-point types for the callers' run-time binding. */
typedef void (*CIMDSetDebugModeFn)(int);
typedef void (*CIMDSetReceiveMessageCallbackFnType)(CIMDReceiveMessageCallbackFn);
typedef int (*CIMDConnectFn)(const char*, int, const char*, int);
typedef int (*CIMDBindFn)(const char*, int, const char*, const char*);
typedef int (*CIMDSubmitMessageFn)(const char*, int, const char*, const char*, const char*, int,
                                   int, const char*, const char*, int, int);
typedef int (*CIMDCheckLinkStatusFn)(const char*, int);
typedef int (*CIMDEnquireLinkFn)(const char*, int, const char*);
typedef void (*CIMDYieldFn)(const char*, int, int);
typedef const char* (*CIMDErrorTextFn)(int);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PLATFORM_TREVANE_TREVANE_API_H_ */
