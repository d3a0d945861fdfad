gw_add_fuzzer(relay_request_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_request_fuzz.cpp LIBS relaycore)
