gw_add_fuzzer(settings_compile_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_compile_fuzz.cpp LIBS gwcore)
