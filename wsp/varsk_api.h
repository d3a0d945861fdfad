/* The WSP client, dial-up and modem-sharing library (libvarsk.so).
 *
 * The programs load the library by name at run time and bind the entry points
 * below with dlsym (fourteen of them; WSPRasIsConnected is exported but not
 * bound). Every entry point is a plain C function and nothing throws across
 * it. The library runs no threads: every call works on the caller's thread
 * and may block it for minutes. Several threads may call at once, each with
 * its own socket.
 *
 * Texts are NUL-terminated 8-bit strings. A connection name names a modem,
 * dial-up or network connection ("Modem: ...", "Dial-up: ...",
 * "Network: ..."); null or empty means none.
 *
 * A gateway address is a dotted IPv4 address with an optional ":port"
 * (default 9201), or "http://" (or "http:") followed by one, which names an
 * HTTP proxy (default port 80). A WSP redirect writes the new address back,
 * so the caller's buffer must hold at least VARSK_GATEWAY_TEXT_SIZE bytes.
 *
 * The library's files (VARSK.INI, VARSKDEBUG.LOG) lie in the host program's
 * directory.
 */
#ifndef WSP_VARSK_API_H_
#define WSP_VARSK_API_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VARSK_LIBRARY_NAME "libvarsk.so"
#define VARSK_EXPORT __attribute__((visibility("default")))

/* Size of the caller's session buffer (WspSession). */
#define VARSK_SESSION_SIZE 52
/* Room the gateway address buffer must have. */
#define VARSK_GATEWAY_TEXT_SIZE 22
/* Size of each output buffer of RasGetUserAndPassword. */
#define VARSK_CREDENTIAL_SIZE 257

/* Opens a WSP session with the WAP gateway on the caller's UDP socket, or
 * connects the caller's TCP socket to the HTTP proxy. headers is a header
 * text (lines "Name: value") or a comma-separated list of content types, or
 * null. 1 when the session (or the proxy connection) is up, 0 otherwise. */
VARSK_EXPORT int WSPConnect(int socket, char* gateway, const char* headers, unsigned char* session,
                            const char* connection);

/* Ends the session (a proxy connection is closed gracefully; a UDP socket is
 * left to the caller). Always 1. */
VARSK_EXPORT int WSPDisconnect(int socket, const char* gateway, const unsigned char* session,
                               const char* connection);

/* Carries one HTTP request (request line, header lines, empty line, body).
 * On success *response points to the answer as HTTP text, allocated with
 * malloc: the caller frees it with free(). Over a WAP gateway the result is
 * 1 when an answer came (*response_length is set), 0 otherwise; through a
 * proxy it is the response length, 0 on failure. On failure *response is
 * null. */
VARSK_EXPORT int WSPRequest(int socket, char* gateway, const unsigned char* session,
                            const char* request, int request_length, char** response,
                            int* response_length, const char* connection);

/* Brings the connection up and proves that the gateway answers: 0 up and
 * answering, 1 the gateway did not answer, a dial error code, or -1 when
 * dialling is not available. */
VARSK_EXPORT int WSPRasDial(const char* connection, const char* apn, const char* user,
                            const char* password, char* gateway);
VARSK_EXPORT void WSPRasHangUp(const char* connection);
VARSK_EXPORT int WSPRasIsConnected(const char* entry);
/* The text of a dial error; -1 when dialling is not available. */
VARSK_EXPORT int WSPRasGetErrorString(unsigned int code, char* text, unsigned int size);

/* Configuration dialog helpers.
 *
 * The "dialog window" of RasLoadListOrComboBox is a RasListSink here: the
 * library calls its add for every connection name with the control id and
 * the message, as it would send the add-string message to the dialog. */
typedef struct RasListSink RasListSink;
struct RasListSink {
  void (*add)(RasListSink* sink, int control_id, unsigned int message, const char* item);
};
VARSK_EXPORT int RasLoadListOrComboBox(void* window, int control_id, unsigned int message);
/* Fills the saved user name and password (VARSK_CREDENTIAL_SIZE bytes each)
 * of a "Modem: " or "Dial-up: " connection's phone-book entry; empty when
 * none. */
VARSK_EXPORT int RasGetUserAndPassword(const char* connection, char* user, char* password);
/* modem receives at most VARSK_CREDENTIAL_SIZE bytes. */
VARSK_EXPORT void RasGetModemName(const char* connection, char* modem);

/* Modem sharing between processes: a handle when this process now owns the
 * modem, else null; cancel, when given, ends the wait once it is non-zero. */
VARSK_EXPORT void* ModemAllocate(const char* modem, unsigned int wait_ms,
                                 const volatile int* cancel);
VARSK_EXPORT int ModemRequested(void* handle);
VARSK_EXPORT void ModemRelease(void* handle);

/* Modem control: the GPRS context id of the APN (0 when none), and the update
 * of the modem driver's initialisation strings. */
VARSK_EXPORT uint16_t ModemGetCIDForAPN(const char* modem, const char* apn, int define);
VARSK_EXPORT int ModemDriverUpdateInitStrings(const char* modem, const char* apn);

/* Types of the entry points, for hosts that bind them. */
typedef int (*WSPConnectFn)(int, char*, const char*, unsigned char*, const char*);
typedef int (*WSPDisconnectFn)(int, const char*, const unsigned char*, const char*);
typedef int (*WSPRequestFn)(int, char*, const unsigned char*, const char*, int, char**, int*,
                            const char*);
typedef int (*WSPRasDialFn)(const char*, const char*, const char*, const char*, char*);
typedef void (*WSPRasHangUpFn)(const char*);
typedef int (*WSPRasIsConnectedFn)(const char*);
typedef int (*WSPRasGetErrorStringFn)(unsigned int, char*, unsigned int);
typedef int (*RasLoadListOrComboBoxFn)(void*, int, unsigned int);
typedef int (*RasGetUserAndPasswordFn)(const char*, char*, char*);
typedef void (*RasGetModemNameFn)(const char*, char*);
typedef void* (*ModemAllocateFn)(const char*, unsigned int, const volatile int*);
typedef int (*ModemRequestedFn)(void*);
typedef void (*ModemReleaseFn)(void*);
typedef uint16_t (*ModemGetCIDForAPNFn)(const char*, const char*, int);
typedef int (*ModemDriverUpdateInitStringsFn)(const char*, const char*);

#ifdef __cplusplus
}
#endif

#endif /* WSP_VARSK_API_H_ */
