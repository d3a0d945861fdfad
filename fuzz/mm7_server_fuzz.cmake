gw_add_fuzzer(mm7_server_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/mm7_server_fuzz.cpp LIBS relayexternal)
