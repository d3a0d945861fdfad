gw_add_fuzzer(index_file_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/index_file_fuzz.cpp LIBS plenkodll_impl)
