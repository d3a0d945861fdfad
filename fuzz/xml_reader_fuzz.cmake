gw_add_fuzzer(xml_reader_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/xml_reader_fuzz.cpp LIBS gwcore)
