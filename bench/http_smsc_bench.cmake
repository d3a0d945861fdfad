gw_add_bench(http_smsc_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_smsc_bench.cpp
             LIBS test_support platform_os)
target_compile_definitions(http_smsc_bench PRIVATE GW_PEERS_DIR="${CMAKE_SOURCE_DIR}/tests/peers")
if(TARGET gorvans)
  add_dependencies(http_smsc_bench gorvans oskelt kemblat)
endif()
