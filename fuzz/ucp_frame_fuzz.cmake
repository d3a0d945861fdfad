gw_add_fuzzer(ucp_frame_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ucp_frame_fuzz.cpp
  LIBS mirrow_impl)
