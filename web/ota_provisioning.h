// OMA client provisioning documents built from the OTAOMA_ request
// parameters: a network access point (NAPDEF) with its authentication, a
// logical and a physical WAP proxy, and the applications that use them (the
// browser's start page, MMS, instant messaging, SyncML and e-mail). Names
// the request leaves out are derived from the access point's name, so the
// characteristics refer to each other. Every value is escaped into the
// document.
#pragma once

#include <string>

#include "web/ota.h"
#include "web/request_params.h"
#include "web/submission.h"

namespace gw {

// The document of the request's OTAOMA_ parameters; every combination gives
// one.
std::string BuildOmaProvisioningDocument(const WebRequest& request);

// Builds the document and sends it as OMA provisioning (signed when OTAPIN
// is given).
OtaOutcome SubmitOtaOmaProvisioning(const WebRequest& request, const Submission& submission,
                                    const OtaSettings& settings);

}  // namespace gw
