# The notices of the works linked into the shipped Windows programs (zlib, the mingw-w64 run-time,
# winpthreads, GCC's run-time libraries), one file each in packaging/notices:
#
#   Work: what it is, its version and home
#   Programs: the shipped programs it is linked into (file names)
#   Copyright: holders, continuation lines indented by a space
#   License: the short name (Debian's copyright format)
#   ---
#   the licence text, as the work gives it
#
# brisolt_notices_text(<var> <program>...) gives THIRD-PARTY-NOTICES.txt for the given programs;
# brisolt_notices_copyright(<var> <path> <program>) gives the paragraphs of a Debian copyright file
# for the program installed at <path> (relative to /), one License paragraph per work in it.

file(GLOB BRISOLT_NOTICE_FILES ${CMAKE_CURRENT_LIST_DIR}/notices/*.notice)
list(SORT BRISOLT_NOTICE_FILES)

# The works linked into any of the programs, each as the prefix of variables <prefix>_WORK, ...
function(brisolt_read_notices out)
  set(found)
  foreach(file IN LISTS BRISOLT_NOTICE_FILES)
    file(READ ${file} content)
    string(FIND "${content}" "\n---\n" split)
    if(split EQUAL -1)
      message(FATAL_ERROR "${file}: no line --- between the fields and the licence text")
    endif()
    string(SUBSTRING "${content}" 0 ${split} header)
    math(EXPR body_start "${split} + 5")
    string(SUBSTRING "${content}" ${body_start} -1 body)
    string(STRIP "${body}" body)
    cmake_path(GET file STEM id)
    foreach(field Work Programs Copyright License)
      if(NOT header MATCHES "(^|\n)${field}: ([^\n]*(\n [^\n]*)*)")
        message(FATAL_ERROR "${file}: no ${field} field")
      endif()
      set(value "${CMAKE_MATCH_2}")
      string(REPLACE "\n " "\n" value "${value}")
      string(TOUPPER ${field} key)
      set(notice_${id}_${key} "${value}" PARENT_SCOPE)
    endforeach()
    set(notice_${id}_TEXT "${body}" PARENT_SCOPE)
    if(header MATCHES "(^|\n)Programs: ([^\n]*)")
      string(REPLACE " " ";" programs "${CMAKE_MATCH_2}")
    endif()
    foreach(program IN LISTS ARGN)
      if(program IN_LIST programs)
        list(APPEND found ${id})
        break()
      endif()
    endforeach()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(brisolt_notices_text out)
  brisolt_read_notices(works ${ARGN})
  list(JOIN ARGN ", " programs)
  set(text "Third-party notices for Brisolt ${PROJECT_VERSION} for Windows\n\n")
  string(APPEND text "${programs}\n"
                     "are Brisolt's own code (the MIT License, in LICENSE.txt) linked with the works below.\n"
                     "Their licences ask that their notices go with every copy: here they are.\n")
  foreach(id IN LISTS works)
    string(REPLACE ";" ", " in "${notice_${id}_PROGRAMS}")
    string(REPLACE " " ", " in "${in}")
    string(REPLACE "\n" "\n           " copyright "${notice_${id}_COPYRIGHT}")
    string(APPEND text "\n\n======================================================================\n"
                       "${notice_${id}_WORK}\n"
                       "In:        ${in}\n"
                       "Copyright: ${copyright}\n"
                       "License:   ${notice_${id}_LICENSE}\n"
                       "======================================================================\n\n"
                       "${notice_${id}_TEXT}\n")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# A text as the body of a field of Debian's copyright format: each line indented by a space, an
# empty line as " .".
function(brisolt_copyright_field_text out text)
  string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" text "${text}")
  string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" text "${text}")
  string(REPLACE "\n" "\n " text "${text}")
  set(${out} " ${text}" PARENT_SCOPE)
endfunction()

function(brisolt_notices_copyright out path program)
  brisolt_read_notices(works ${program})
  set(copyright "2026 The Brisolt developers")
  set(licenses "Expat")
  set(names)
  set(paragraphs)
  foreach(id IN LISTS works)
    string(APPEND copyright "\n${notice_${id}_COPYRIGHT}")
    string(APPEND licenses " and ${notice_${id}_LICENSE}")
    string(REGEX REPLACE " [(].*" "" name "${notice_${id}_WORK}")
    list(APPEND names "${name}")
    brisolt_copyright_field_text(text "${notice_${id}_TEXT}")
    string(APPEND paragraphs "\nLicense: ${notice_${id}_LICENSE}\n${text}\nComment: ${notice_${id}_WORK}, in ${program}.\n")
  endforeach()
  string(REPLACE "\n" "\n " copyright "${copyright}")
  list(JOIN names "; " names)
  string(CONCAT paragraphs "Files: ${path}\nCopyright: ${copyright}\nLicense: ${licenses}\n"
         "Comment: ${program} is Brisolt's own code linked statically with these works: ${names}.\n"
         "${paragraphs}")
  set(${out} "${paragraphs}" PARENT_SCOPE)
endfunction()
