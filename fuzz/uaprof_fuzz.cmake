gw_add_fuzzer(uaprof_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/uaprof_fuzz.cpp LIBS relaycore)
