gw_add_fuzzer(mms_header_fix_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/mms_header_fix_fuzz.cpp LIBS gwcore)
