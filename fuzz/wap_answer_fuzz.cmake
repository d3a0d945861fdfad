gw_add_fuzzer(wap_answer_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/wap_answer_fuzz.cpp LIBS gwlinks)
