# brisolt_use_program_entry(<target>): <target> starts at ProgramEntry (ProgramEntry.cpp, which it
# must compile) in place of the C run-time's start-up. ProgramEntry.startfiles leaves the run-time's start
# object out and nothing else: crtbegin.o stays first and crtend.o after every library, as the
# compiler driver orders them. crtend.o ends the frame table that crtbegin.o begins and registers;
# a frame past that end is never found, and a throw through its code ends the process.
set(BRISOLT_PROGRAM_START_FILES ${CMAKE_CURRENT_LIST_DIR}/ProgramEntry.startfiles CACHE INTERNAL "")

function(brisolt_use_program_entry target)
  target_link_options(${target} PRIVATE -specs=${BRISOLT_PROGRAM_START_FILES} -Wl,-e,_ProgramEntry)
  # Nothing runs the pseudo-relocations: data of a DLL reached without dllimport (which would need
  # one) fails the link instead.
  target_link_options(${target} PRIVATE -Wl,--disable-auto-import)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${BRISOLT_PROGRAM_START_FILES})
endfunction()
