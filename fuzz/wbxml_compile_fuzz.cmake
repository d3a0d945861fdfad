gw_add_fuzzer(wbxml_compile_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/wbxml_compile_fuzz.cpp LIBS gwcore)
