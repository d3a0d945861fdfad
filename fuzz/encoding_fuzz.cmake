gw_add_fuzzer(encoding_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/encoding_fuzz.cpp LIBS gwcore)
