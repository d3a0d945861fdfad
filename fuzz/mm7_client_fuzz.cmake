gw_add_fuzzer(mm7_client_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/mm7_client_fuzz.cpp LIBS relayexternal)
