gw_add_fuzzer(audio_converter_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_converter_fuzz.cpp
  LIBS audioconv)
