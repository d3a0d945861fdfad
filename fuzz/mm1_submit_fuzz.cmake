gw_add_fuzzer(mm1_submit_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/mm1_submit_fuzz.cpp LIBS relaydelivery)
