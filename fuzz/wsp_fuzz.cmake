gw_add_fuzzer(wsp_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/wsp_fuzz.cpp LIBS gwcore)
