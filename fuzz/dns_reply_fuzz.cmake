gw_add_fuzzer(dns_reply_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_reply_fuzz.cpp LIBS relayexternal)
