// Texts of SMPP command_status values and of the library's own results.
#pragma once

namespace oskelt {

// A fixed text for each known code, else "Unknown Error %08X".
const char* ErrorTextFor(int code);

}  // namespace oskelt
