gw_add_fuzzer(smtp_session_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/smtp_session_fuzz.cpp LIBS relayexternal)
