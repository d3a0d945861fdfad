gw_add_fuzzer(content_screening_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/content_screening_fuzz.cpp LIBS relaycore)
