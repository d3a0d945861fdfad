gw_add_fuzzer(mail_in_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/mail_in_fuzz.cpp LIBS relayexternal)
