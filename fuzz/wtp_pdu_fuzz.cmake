gw_add_fuzzer(wtp_pdu_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/wtp_pdu_fuzz.cpp LIBS varsk_impl)
