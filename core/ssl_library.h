// The SSL library, bound by name at run time. When it is missing or lacks an
// entry point, every SSL feature of the program stays off.
#pragma once

#include "platform/kemblat/kemblat_api.h"

namespace gw {

struct SslLibrary {
  bool bound = false;      // all eleven entry points were found
  bool available = false;  // bound and sslInitLib succeeded
  SslInitLibFn sslInitLib = nullptr;
  SslTermLibFn sslTermLib = nullptr;
  SslServerCertExistsFn sslServerCertExists = nullptr;
  SslSignedCertExistsFn sslSignedCertExists = nullptr;
  SslGenerateCertificateFn sslGenerateCertificate = nullptr;
  SslInitSessionFn sslInitSession = nullptr;
  SslAcceptSessionFn sslAcceptSession = nullptr;
  SslFreeSessionFn sslFreeSession = nullptr;
  SslSendFn sslSend = nullptr;
  SslRecvFn sslRecv = nullptr;
  SslDataPendingFn sslDataPending = nullptr;
  // Optional: the handshake and reads in steps that never wait (a library
  // without them is used with the calls above only).
  SslAcceptSessionStepFn sslAcceptSessionStep = nullptr;
  SslRecvNoWaitFn sslRecvNoWait = nullptr;
};

// Binds the library once per process, however many threads ask at once, and
// starts it (sslInitLib). Later calls return the result of the first; a failed
// binding is not retried.
const SslLibrary& LoadSslLibrary();

}  // namespace gw
