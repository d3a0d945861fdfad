# Checks that the deliverables target (what scripts/run.sh builds) builds
# every file the programs run or load: the programs, the libraries they load
# by name, and the outside programs of our own that they call.
#   cmake -DNINJA=<ninja> -DBUILD=<build folder> -P check_deliverables.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var NINJA BUILD)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_deliverables: ${var} is not set")
  endif()
endforeach()

set(called
  out/gorvans out/plenko out/gorvan
  out/liboskelt.so out/libvarsk.so out/libplenkodll.so out/libsulmo.so
  out/libkemblat.so out/libmirrow.so out/libtrevane.so
  out/skiffel out/gorvanr out/AudioBin/converter)

# What the target is made of, as ninja lists it: "deliverables:", "  input:
# phony", its inputs (paths relative to the build folder) indented by four
# blanks, "  outputs:".
execute_process(COMMAND "${NINJA}" -C "${BUILD}" -t query deliverables
  OUTPUT_VARIABLE query RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "check_deliverables: ninja cannot list the inputs of deliverables")
endif()
string(REPLACE "\n" ";" lines "${query}")
set(inputs "")
set(in_inputs FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^  input:")
    set(in_inputs TRUE)
  elseif(line MATCHES "^  [^ ]")
    set(in_inputs FALSE)
  elseif(in_inputs AND line MATCHES "^    (.+)$")
    list(APPEND inputs "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(missing "")
foreach(file IN LISTS called)
  if(NOT file IN_LIST inputs)
    list(APPEND missing ${file})
  endif()
endforeach()
if(missing)
  list(JOIN missing ", " missing)
  message(FATAL_ERROR "deliverables does not build ${missing}")
endif()
message(STATUS "deliverables builds every file the programs call")
