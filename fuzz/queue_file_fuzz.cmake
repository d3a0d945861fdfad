gw_add_fuzzer(queue_file_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/queue_file_fuzz.cpp LIBS gwlinks)
