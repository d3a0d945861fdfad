gw_add_fuzzer(mms_text_file_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/mms_text_file_fuzz.cpp LIBS relaycore)
