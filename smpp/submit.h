// Submitting a message from a client link: synchronously (wait for the
// response) or into the asynchronous window.
#pragma once

#include "smpp/message_encode.h"
#include "smpp/oskelt_api.h"

namespace oskelt {

// command_status of the response, -2 or -3. message_id_buffer (may be null)
// receives the SMSC message id (OSKELT_MESSAGE_ID_SIZE).
int SubmitMessage(int socket, void* ssl, const SubmitArgs& args, char* message_id_buffer,
                  std::string_view message_id);

// Sends the PDU and puts the record on the pending list (or completes it at
// once with -2 when the PDU could not be sent).
void SubmitMessageAsync(int socket, void* ssl, const SubmitArgs& args, SmppAsyncSubmit& record);

}  // namespace oskelt
