gw_add_fuzzer(ringtone_convert_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ringtone_convert_fuzz.cpp
  LIBS gorvanrtones)
