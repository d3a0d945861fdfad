// OTA settings documents built from request parameters: browser and
// connection settings with an optional bookmark (CHARACTERISTIC-LIST),
// data-synchronisation settings (SyncSettings, or an OMA provisioning
// document with the SyncML application) and instant-messaging settings
// (WVSettings). Every value is escaped into the document, so no value can
// add an element or attribute of its own. Also the entry of every OTA
// request of the web interface.
#pragma once

#include <string>

#include "web/ota.h"
#include "web/request_params.h"
#include "web/submission.h"

namespace gw {

// A document built from parameters, or the message of the first parameter
// that is not usable.
struct OtaBuiltDocument {
  std::string error;  // for the "Invalid Parameter" page
  std::string xml;
};

// The browser settings of OTA_BEARER, OTA_NAME, OTA_PROXY, OTA_PORT and the
// other OTA_ parameters.
OtaBuiltDocument BuildBrowserSettingsDocument(const WebRequest& request);

// The SyncML settings of the OTASYNCML_ parameters; oma_form is set when
// OTASYNCML_TYPE asks for the OMA provisioning form.
OtaBuiltDocument BuildSyncMlSettingsDocument(const WebRequest& request, bool& oma_form);

// The instant-messaging settings of the OTAIMPS_ parameters.
OtaBuiltDocument BuildImpsSettingsDocument(const WebRequest& request);

OtaOutcome SubmitOtaBrowserSettings(const WebRequest& request, const Submission& submission,
                                    const OtaSettings& settings);
OtaOutcome SubmitOtaSyncMlSettings(const WebRequest& request, const Submission& submission,
                                   const OtaSettings& settings);
OtaOutcome SubmitOtaImpsSettings(const WebRequest& request, const Submission& submission,
                                 const OtaSettings& settings);

// Whether the type is one of the OTA kinds, and the submission of one.
bool IsOtaSubmission(SubmissionType type);
OtaOutcome SubmitOtaRequest(const WebRequest& request, const Submission& submission,
                            SubmissionType type, const OtaSettings& settings);

}  // namespace gw
