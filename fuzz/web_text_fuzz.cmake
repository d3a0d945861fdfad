gw_add_fuzzer(web_text_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_text_fuzz.cpp LIBS gwweb)
