# Puts the pages the programs read (web menu, administration, sign-up and user
# pages) into the program directory, beside the programs.
#   cmake -DPAGES=<folder of the pages> -DDEST=<program directory> -P ship_pages.cmake
#
# A page is copied when the program directory has no file of its name, or when
# that file is still a version that was shipped before; a file the operator
# changed is kept. Every version shipped is recorded in DEST/.pages-shipped, one
# line "<sha256> <path>" each.
cmake_minimum_required(VERSION 3.25)

foreach(var PAGES DEST)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "ship_pages: ${var} is not set")
  endif()
endforeach()

set(manifest "${DEST}/.pages-shipped")
set(shipped "")
if(EXISTS "${manifest}")
  file(STRINGS "${manifest}" shipped)
endif()

file(GLOB_RECURSE pages LIST_DIRECTORIES false RELATIVE "${PAGES}" "${PAGES}/*")
list(SORT pages)
foreach(page IN LISTS pages)
  file(SHA256 "${PAGES}/${page}" hash)
  set(target "${DEST}/${page}")
  set(copy TRUE)
  if(EXISTS "${target}")
    file(SHA256 "${target}" present)
    if(present STREQUAL hash)
      set(copy FALSE)
    elseif(NOT "${present} ${page}" IN_LIST shipped)
      message(STATUS "ship_pages: kept ${page}, changed in the program directory")
      continue()
    endif()
  endif()
  if(copy)
    # Written beside the page and renamed over it: a program never reads half
    # of one.
    get_filename_component(dir "${target}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(COPY_FILE "${PAGES}/${page}" "${target}.shipping")
    file(RENAME "${target}.shipping" "${target}")
  endif()
  if(NOT "${hash} ${page}" IN_LIST shipped)
    list(APPEND shipped "${hash} ${page}")
  endif()
endforeach()

list(SORT shipped)
list(JOIN shipped "\n" text)
file(MAKE_DIRECTORY "${DEST}")
file(WRITE "${manifest}.new" "${text}\n")
file(RENAME "${manifest}.new" "${manifest}")
