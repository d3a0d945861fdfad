gw_add_fuzzer(ringtone_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ringtone_fuzz.cpp LIBS gwweb)
