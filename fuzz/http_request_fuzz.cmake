gw_add_fuzzer(http_request_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_request_fuzz.cpp LIBS gwcore)
