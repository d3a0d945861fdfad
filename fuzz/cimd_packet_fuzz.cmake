gw_add_fuzzer(cimd_packet_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cimd_packet_fuzz.cpp LIBS trevane_impl)
