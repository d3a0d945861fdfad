/* The SSL library: TLS sessions over sockets that the caller connects, owns and
 * closes, and the server certificate kept in the program directory.
 *
 * The programs load libkemblat.so by name at run time and bind the eleven entry
 * points below with dlsym; all eleven are required. Nothing throws across them.
 *
 * Files in the program directory:
 *   SSL.KEY  the server's private key (PEM, readable by the owner only)
 *   SSL.CRT  the self-signed server certificate made with the key
 *   SSL.CSR  the certificate sign request to send to a certificate authority
 *   SSL.CA   where the certificate signed by the authority is saved (PEM, with
 *            its chain after it, or DER); when it holds the certificate of the
 *            current key the server presents it instead of SSL.CRT
 */
#ifndef PLATFORM_KEMBLAT_KEMBLAT_API_H_
#define PLATFORM_KEMBLAT_KEMBLAT_API_H_

#ifdef __cplusplus
extern "C" {
#endif

#define KEMBLAT_LIBRARY_NAME "libkemblat.so"

/* Environment variable: how long, in milliseconds, a handshake may take in all
 * and how long one wait for the rest of a record or for room to send may last
 * (default 30000). Tests shorten it. */
#define KEMBLAT_TIMEOUT_ENV "TIRZEL_SSL_TIMEOUT_MS"

/* Longest text accepted for each field of sslGenerateCertificate. */
#define KEMBLAT_MAX_CERT_TEXT 249

#define KEMBLAT_EXPORT __attribute__((visibility("default")))

/* Non-zero when the library is ready. May be called more than once. */
KEMBLAT_EXPORT int sslInitLib(void);
/* Drops the library's shared state; sessions still open keep working. */
KEMBLAT_EXPORT void sslTermLib(void);
/* Non-zero when a usable server certificate and key are installed. */
KEMBLAT_EXPORT int sslServerCertExists(void);
/* Non-zero when SSL.CA holds a certificate for the current server key. */
KEMBLAT_EXPORT int sslSignedCertExists(void);
/* Makes a new key, a self-signed server certificate and the sign request SSL.CSR
 * in the program directory. Texts may be empty or null and are cut at
 * KEMBLAT_MAX_CERT_TEXT characters. On failure the files already there are
 * left as they were. */
KEMBLAT_EXPORT void sslGenerateCertificate(const char* country, const char* state, const char* city,
                                           const char* company, const char* department,
                                           const char* host_name, const char* email,
                                           const char* challenge_password);
/* Client side of the handshake on a connected socket. Returns a session, or 0
 * with the reason in message; on success message may receive a notice (the
 * protocol and cipher). message receives at most message_size - 1 characters
 * and a NUL. The peer's certificate is not verified. */
KEMBLAT_EXPORT void* sslInitSession(int socket, char* message, int message_size);
/* Server side of the handshake on an accepted socket, with the installed server
 * certificate. Returns a session, or 0 with the reason in message. */
KEMBLAT_EXPORT void* sslAcceptSession(int socket, char* message, int message_size);
/* Ends and frees a session (0 is ignored). Call once per session. The socket
 * stays open: the caller closes it. */
KEMBLAT_EXPORT void sslFreeSession(void* session);
/* Sends all length bytes: returns length, or -1 on failure. */
KEMBLAT_EXPORT int sslSend(void* session, const char* data, int length);
/* Receives up to size bytes: the number received, 0 when the peer closed the
 * connection, -1 on error. Waits for data as a plain receive does. */
KEMBLAT_EXPORT int sslRecv(void* session, char* buffer, int size);
/* Decrypted bytes waiting inside the session: the count, 0 for none, -1 for an
 * invalid session. */
KEMBLAT_EXPORT int sslDataPending(void* session);

/* For a server that waits on its sockets itself (epoll), so that no thread
 * waits on one peer's bytes. The two entry points below are optional to the
 * programs: without them the calls above serve as before. */

/* Results of sslAcceptSessionStep. */
#define KEMBLAT_STEP_FAILED (-1)
#define KEMBLAT_STEP_WAIT 0
#define KEMBLAT_STEP_DONE 1
/* The server side of the handshake in steps that never wait for the peer:
 * call it with *session 0 once bytes have come, then again with the same
 * *session each time the socket is readable, or once *wait_ms has passed.
 * KEMBLAT_STEP_DONE: *session works with the calls above. KEMBLAT_STEP_WAIT:
 * the peer's next bytes are needed, and the handshake's time runs out in
 * *wait_ms milliseconds (a call after that fails). KEMBLAT_STEP_FAILED: the
 * reason is in message and *session is freed and 0 again. Sending, which only
 * a peer that does not read can hold up, waits within the handshake's time. */
KEMBLAT_EXPORT int sslAcceptSessionStep(int socket, void** session, int* wait_ms, char* message,
                                        int message_size);

/* Result of sslRecvNoWait when nothing more has arrived. */
#define KEMBLAT_NOTHING_YET (-2)
/* sslRecv without a wait: the number of bytes received, 0 when the peer closed
 * the connection, -1 on error, KEMBLAT_NOTHING_YET when no whole record is
 * there yet (what has come of one is kept for the next call). With peek set
 * the bytes stay in the session for the next receive. */
KEMBLAT_EXPORT int sslRecvNoWait(void* session, char* buffer, int size, int peek);

typedef int (*SslInitLibFn)(void);
typedef void (*SslTermLibFn)(void);
typedef int (*SslServerCertExistsFn)(void);
typedef int (*SslSignedCertExistsFn)(void);
typedef void (*SslGenerateCertificateFn)(const char* country, const char* state, const char* city,
                                         const char* company, const char* department,
                                         const char* host_name, const char* email,
                                         const char* challenge_password);
typedef void* (*SslInitSessionFn)(int socket, char* message, int message_size);
typedef void* (*SslAcceptSessionFn)(int socket, char* message, int message_size);
typedef void (*SslFreeSessionFn)(void* session);
typedef int (*SslSendFn)(void* session, const char* data, int length);
typedef int (*SslRecvFn)(void* session, char* buffer, int size);
typedef int (*SslDataPendingFn)(void* session);
typedef int (*SslAcceptSessionStepFn)(int socket, void** session, int* wait_ms, char* message,
                                      int message_size);
typedef int (*SslRecvNoWaitFn)(void* session, char* buffer, int size, int peek);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_KEMBLAT_KEMBLAT_API_H_ */
