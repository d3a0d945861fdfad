gw_add_fuzzer(mime_multipart_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/mime_multipart_fuzz.cpp LIBS relayexternal)
