gw_add_fuzzer(mms_notify_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/mms_notify_fuzz.cpp LIBS gwweb)
