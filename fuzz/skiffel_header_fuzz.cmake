gw_add_fuzzer(skiffel_header_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/skiffel_header_fuzz.cpp
  LIBS skiffelcompose)
