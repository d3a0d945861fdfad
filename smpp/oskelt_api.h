/* The SMPP library (liboskelt.so): SMPP 3.3 and 3.4 over a TCP socket that the
 * caller creates, connects (SMPPConnect may do that), owns and closes.
 *
 * The programs load the library by name at run time and bind the nineteen
 * entry points below with dlsym. Every entry point is a plain C function and
 * nothing throws across it. The library runs no threads: every call works on
 * the caller's thread, and the callbacks run on that thread inside the call
 * that read the PDU. Several threads may use the library at once, each on its
 * own socket.
 *
 * Results below zero are the library's own: OSKELT_NO_CONNECTION (-1),
 * OSKELT_SEND_FAILED (-2, the PDU could not be sent whole) and
 * OSKELT_NO_RESPONSE (-3, no response in time, the connection was lost, the
 * request was refused with generic_nack or it was cancelled). Other results
 * are SMPP command_status values.
 *
 * An ssl argument is a session of the SSL library (libkemblat.so) or null;
 * when the SSL library is not available the library uses the plain socket.
 * A link section is the INI section of the caller's SMSC link, or null or
 * empty for none (settings then come from [SMPP]).
 */
#ifndef SMPP_OSKELT_API_H_
#define SMPP_OSKELT_API_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OSKELT_LIBRARY_NAME "liboskelt.so"
#define OSKELT_EXPORT __attribute__((visibility("default")))

/* Library results. */
#define OSKELT_NO_CONNECTION (-1)
#define OSKELT_SEND_FAILED (-2)
#define OSKELT_NO_RESPONSE (-3)

/* Bind command ids (SMPPBind, SMPPServerWaitForLogin). */
#define OSKELT_BIND_RECEIVER 0x01
#define OSKELT_BIND_TRANSMITTER 0x02
#define OSKELT_BIND_TRANSCEIVER 0x09

/* Interface versions. */
#define OSKELT_VERSION_33 0x33
#define OSKELT_VERSION_34 0x34

/* Message flags, in both directions. */
#define OSKELT_FLAG_REPLY_PATH 0x01
#define OSKELT_FLAG_RECEIPT_REQUESTED 0x02
#define OSKELT_FLAG_IS_RECEIPT 0x04
#define OSKELT_FLAG_DELIVERED 0x08
#define OSKELT_FLAG_EN_ROUTE 0x10
#define OSKELT_FLAG_FAILED 0x20
#define OSKELT_FLAG_NON_DELIVERY_RECEIPT 0x40

/* The most seconds a CommandTimeout setting waits for a response (the waits
 * count milliseconds in 32 bits); a larger one is not used. */
#define OSKELT_MAX_COMMAND_TIMEOUT 2147483

/* Size of every message id buffer the library fills (149 characters and a
 * NUL): the SMSC message id of SMPPSubmitMessage, the message id of the
 * server receive callback and the message id buffer of SmppAsyncSubmit. */
#define OSKELT_MESSAGE_ID_SIZE 150
/* Size of the system_id and password buffers of SMPPServerWaitForLogin. */
#define OSKELT_LOGIN_TEXT_SIZE 500

/* Activity callback events. */
#define OSKELT_ACTIVITY_PDU 0    /* a PDU other than the awaited one arrived */
#define OSKELT_ACTIVITY_UNBIND 1 /* the peer sent unbind */

/* A message received by a client link (deliver_sm or data_sm): link section,
 * source, destination, protocol_id, data_coding, UDH as hexadecimal text,
 * message (UTF-8 text, or hexadecimal text when binary is non-zero), message
 * flags, binary flag, message id (for a receipt the gateway's own id when the
 * message-id store knows it) and the extra-parameter text. The result is not
 * used. */
typedef int (*SmppReceiveMessageCallback)(const char* link, const char* source,
                                          const char* destination, int protocol_id, int data_coding,
                                          const char* udh, const char* message, int flags,
                                          int binary, const char* message_id, const char* extra);

/* A message submitted by an application bound to the gateway's SMPP server:
 * peer address (dotted), account (system_id of the session, or ""), source,
 * destination, protocol_id, data_coding, UDH hex, message, flags, binary flag,
 * receipted message id, a buffer of OSKELT_MESSAGE_ID_SIZE for the message id
 * to answer with, and the extra-parameter text. 0 accepts the message; any
 * other result is the command_status to answer with. */
typedef int (*SmppServerReceiveMessageCallback)(const char* peer, const char* account,
                                                const char* source, const char* destination,
                                                int protocol_id, int data_coding, const char* udh,
                                                const char* message, int flags, int binary,
                                                const char* receipted_message_id,
                                                char* message_id_out, const char* extra);

/* Activity of a server session: socket and OSKELT_ACTIVITY_*. */
typedef void (*SmppActivityCallback)(int socket, int event);

/* Called on a server session's thread before the answers to the submissions
 * that the server receive callback accepted since the last call go out: the
 * caller makes what it stored for them durable. With it set, a session
 * answers the submissions already waiting on its socket together, after one
 * call, rather than each on its own. Returns how many of those submissions
 * (numbered from 0 in the order they were accepted) could not be made
 * durable, their numbers in failed (at most capacity); they are answered
 * with a system error instead. */
typedef int (*SmppCommitCallback)(int* failed, int capacity);

/* A date and time as the queue files keep it (16 bytes). */
typedef struct SmppDateTime {
  uint16_t year;
  uint16_t month;
  uint16_t day_of_week;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
} SmppDateTime;

/* One asynchronous submit, shared by the gateway and the library. The gateway
 * allocates it zero-filled, fills it and hands it to SMPPSubmitMessageAsync;
 * the library keeps it on its pending list and completes it (result, done)
 * when the response arrives, when it expires or when cancel is set. The
 * library writes done last, with release ordering; the gateway reads the
 * other fields only after it has seen done set (acquire ordering), and must
 * not free a record that is still pending. */
typedef struct SmppAsyncSubmit {
  int32_t file_handle;                            /* gateway: the claimed queue file */
  int32_t socket;                                 /* the link's socket */
  uint32_t sequence;                              /* library: sequence_number sent */
  int32_t done;                                   /* library: 1 when complete */
  int32_t cancel;                                 /* gateway: 1 completes it with -3 */
  int32_t result;                                 /* library: command_status, -2 or -3 */
  uint32_t send_time;                             /* library: seconds since 1970 */
  char path[261];                                 /* gateway: full path of the queue file */
  char file_name[261];                            /* gateway */
  char sub_directory[261];                        /* gateway */
  int32_t store_id;                               /* library: registered_delivery sent */
  char message_id_buffer[OSKELT_MESSAGE_ID_SIZE]; /* in: receipted id; out: SMSC id */
  char link_name[150];                            /* gateway */
  char message_id[150];                           /* gateway: the gateway's message id */
  char SubmittedBy[500];                          /* gateway */
  char recipient[150];                            /* gateway */
  int32_t binary;                                 /* gateway */
  uint8_t pid;                                    /* gateway */
  uint8_t dcs;                                    /* gateway */
  char udh[500];                                  /* gateway: hexadecimal */
  char data[8192];                                /* gateway */
  char SubmitUser[250];                           /* gateway */
  char sender[150];                               /* gateway: the sender actually used */
  int32_t RetryCount;                             /* gateway */
  int32_t RetryMaxAttempts;                       /* gateway */
  int32_t message_flags;                          /* gateway */
  int32_t CommandTimeout;                         /* gateway: seconds before expiry */
  SmppDateTime LastRetryTime;                     /* gateway */
  SmppDateTime FirstAttemptTime;                  /* gateway */
  int32_t lock_handle;                            /* gateway: segment pin or -1 */
  struct SmppAsyncSubmit* next_in_link_queue;     /* gateway's chain */
  struct SmppAsyncSubmit* next_pending;           /* library's chain */
} SmppAsyncSubmit;

/* Debug log SMPPDEBUG.LOG in the host program's directory: non-zero turns it
 * on; with the bit 2 (kDebugModeFileOnly, core/debug_log.h) set its lines go
 * to the file only, never to the error stream. Returns the flag. */
OSKELT_EXPORT int SMPPSetDebugMode(int flag);
/* Callbacks; each returns the previous one. */
OSKELT_EXPORT SmppReceiveMessageCallback
SMPPSetReceiveMessageCallback(SmppReceiveMessageCallback callback);
OSKELT_EXPORT SmppServerReceiveMessageCallback
SMPPServerSetReceiveMessageCallback(SmppServerReceiveMessageCallback callback);
OSKELT_EXPORT SmppActivityCallback SMPPServerSetActivityCallback(SmppActivityCallback callback);
OSKELT_EXPORT SmppCommitCallback SMPPServerSetCommitCallback(SmppCommitCallback callback);

/* Connects the caller's socket to host:port. A host ending in "#" and digits
 * is connected without them; a name is resolved and its addresses tried in
 * turn. 0 connected, -1 not. */
OSKELT_EXPORT int SMPPConnect(int socket, const char* ignored, const char* host, int port);

/* Client session. */
OSKELT_EXPORT int SMPPBind(int socket, void* ssl, const char* link, int interface_version,
                           int bind_command_id, const char* system_id, const char* password,
                           const char* system_type);
/* data may be rewritten in place (same length) when its last octet is made
 * unambiguous. message_id_buffer (OSKELT_MESSAGE_ID_SIZE, may be null) holds
 * the receipted id on the way in and the SMSC message id on the way out. */
OSKELT_EXPORT int SMPPSubmitMessage(int socket, void* ssl, const char* link, int version,
                                    const char* sender, const char* recipient, int protocol_id,
                                    int data_coding, const char* udh, char* data, int flags,
                                    int binary, char* message_id_buffer, const char* message_id,
                                    const char* extra);
/* Sends without waiting; completion through the record. Always 0. */
OSKELT_EXPORT int SMPPSubmitMessageAsync(int socket, void* ssl, const char* link, int version,
                                         const char* sender, const char* recipient, int protocol_id,
                                         int data_coding, const char* udh, char* data, int flags,
                                         int binary, char* message_id_buffer, const char* ignored,
                                         const char* extra, SmppAsyncSubmit* record);
OSKELT_EXPORT int SMPPEnquireLink(int socket, void* ssl, const char* link, int ignored);
/* Reads and answers what the peer sent for up to seconds (0: at most one PDU
 * already waiting), then completes expired and cancelled asynchronous
 * submits. *lost (when given) is set to 1 on a socket error. */
OSKELT_EXPORT void SMPPYield(int socket, void* ssl, const char* link, int ignored, int seconds,
                             int* lost);
/* 1 usable, 0 broken. */
OSKELT_EXPORT int SMPPCheckLinkStatus(int socket, void* ignored_ssl, const char* ignored_link);
OSKELT_EXPORT int SMPPUnbind(int socket, void* ssl, const char* link, int ignored);
/* Text for a result; unknown codes share one static buffer. */
OSKELT_EXPORT const char* SMPPErrorText(int code);

/* Server session. */
OSKELT_EXPORT int SMPPServerWaitForLogin(int socket, void* ssl, int seconds, char* system_id,
                                         char* password, uint32_t* sequence, uint32_t* command_id,
                                         uint8_t* interface_version);
OSKELT_EXPORT int SMPPServerAcceptLogin(int socket, void* ssl, uint32_t sequence,
                                        uint32_t command_id, int interface_version);
OSKELT_EXPORT int SMPPServerRejectLogin(int socket, void* ssl, uint32_t sequence,
                                        uint32_t command_id);
OSKELT_EXPORT void SMPPServerYield(int socket, void* ssl, int seconds, const char* account,
                                   int* lost);
OSKELT_EXPORT int SMPPServerEnquireLink(int socket, void* ssl, const char* account);
OSKELT_EXPORT int SMPPServerSubmitMessage(int socket, void* ssl, const char* account,
                                          const char* sender, const char* recipient,
                                          int protocol_id, int data_coding, const char* udh,
                                          const char* data, int flags, int binary,
                                          const char* receipted_message_id, int ignored,
                                          const char* extra);

/* Entry-point types for the callers' run-time binding. */
typedef int (*SMPPSetDebugModeFn)(int);
typedef SmppReceiveMessageCallback (*SMPPSetReceiveMessageCallbackFn)(SmppReceiveMessageCallback);
typedef SmppServerReceiveMessageCallback (*SMPPServerSetReceiveMessageCallbackFn)(
    SmppServerReceiveMessageCallback);
typedef SmppActivityCallback (*SMPPServerSetActivityCallbackFn)(SmppActivityCallback);
typedef SmppCommitCallback (*SMPPServerSetCommitCallbackFn)(SmppCommitCallback);
typedef int (*SMPPConnectFn)(int, const char*, const char*, int);
typedef int (*SMPPBindFn)(int, void*, const char*, int, int, const char*, const char*, const char*);
typedef int (*SMPPSubmitMessageFn)(int, void*, const char*, int, const char*, const char*, int, int,
                                   const char*, char*, int, int, char*, const char*, const char*);
typedef int (*SMPPSubmitMessageAsyncFn)(int, void*, const char*, int, const char*, const char*, int,
                                        int, const char*, char*, int, int, char*, const char*,
                                        const char*, SmppAsyncSubmit*);
typedef int (*SMPPEnquireLinkFn)(int, void*, const char*, int);
typedef void (*SMPPYieldFn)(int, void*, const char*, int, int, int*);
typedef int (*SMPPCheckLinkStatusFn)(int, void*, const char*);
typedef int (*SMPPUnbindFn)(int, void*, const char*, int);
typedef const char* (*SMPPErrorTextFn)(int);
typedef int (*SMPPServerWaitForLoginFn)(int, void*, int, char*, char*, uint32_t*, uint32_t*,
                                        uint8_t*);
typedef int (*SMPPServerAcceptLoginFn)(int, void*, uint32_t, uint32_t, int);
typedef int (*SMPPServerRejectLoginFn)(int, void*, uint32_t, uint32_t);
typedef void (*SMPPServerYieldFn)(int, void*, int, const char*, int*);
typedef int (*SMPPServerEnquireLinkFn)(int, void*, const char*);
typedef int (*SMPPServerSubmitMessageFn)(int, void*, const char*, const char*, const char*, int,
                                         int, const char*, const char*, int, int, const char*, int,
                                         const char*);

#ifdef __cplusplus
} /* extern "C" */

#include <cstddef>

static_assert(sizeof(SmppDateTime) == 16);
static_assert(offsetof(SmppAsyncSubmit, socket) == 4);
static_assert(offsetof(SmppAsyncSubmit, done) == 12);
#endif

#endif /* SMPP_OSKELT_API_H_ */
