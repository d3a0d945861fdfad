gw_add_fuzzer(mime_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/mime_fuzz.cpp LIBS relaycore)
