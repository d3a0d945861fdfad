gw_add_fuzzer(wsp_reply_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/wsp_reply_fuzz.cpp LIBS varsk_impl)
