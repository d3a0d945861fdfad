gw_add_fuzzer(smpp_pdu_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/smpp_pdu_fuzz.cpp LIBS oskelt_impl)
