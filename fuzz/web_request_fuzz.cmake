gw_add_fuzzer(web_request_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_request_fuzz.cpp LIBS gwweb)
