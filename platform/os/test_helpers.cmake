# Helper programs that tests start as real child processes; built beside the
# test programs.
if(GW_TESTS)
  add_executable(os_test_child ${CMAKE_CURRENT_SOURCE_DIR}/test_helpers/os_test_child.cpp)
  set_target_properties(os_test_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${GW_TEST_DIR})
  target_link_libraries(os_test_child PRIVATE platform_os)
  foreach(t os_process_test os_shared_memory_test)
    if(TARGET ${t})
      add_dependencies(${t} os_test_child)
    endif()
  endforeach()
endif()
