# Joins the parts of the UI's script into the one file the service serves:
#   cmake -DOUTPUT=<app.js> -P join.cmake -- <part.js>...
# The parts go in the order given, one empty line between two. The result is written beside OUTPUT
# and renamed over it, so a reader never sees half a script, and a link left at OUTPUT by an older
# build is replaced instead of written through.
if(NOT OUTPUT)
  message(FATAL_ERROR "join.cmake: OUTPUT is not set")
endif()
set(text "")
set(parts FALSE)
set(count 0)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(parts)
    file(READ "${CMAKE_ARGV${i}}" part)
    if(count GREATER 0)
      string(APPEND text "\n")
    endif()
    string(APPEND text "${part}")
    math(EXPR count "${count} + 1")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(parts TRUE)
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "join.cmake: no parts after --")
endif()
file(WRITE "${OUTPUT}.part" "${text}")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
