gw_add_fuzzer(sms_pdu_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/sms_pdu_fuzz.cpp LIBS gwlinks)
