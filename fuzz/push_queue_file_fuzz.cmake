gw_add_fuzzer(push_queue_file_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/push_queue_file_fuzz.cpp LIBS relaydelivery)
