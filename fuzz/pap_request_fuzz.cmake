gw_add_fuzzer(pap_request_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/pap_request_fuzz.cpp LIBS gwweb)
