gw_add_fuzzer(mms_decode_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/mms_decode_fuzz.cpp LIBS gwlinks)
