# Install step of the desktop entries (run by `cmake --install`): the
# entries name the installed program by its absolute path, which is known
# only now (`--prefix` may differ from the configured prefix). Then, unless
# the files go to a DESTDIR staging folder, the desktop's caches of the
# prefix are refreshed with the tools that are installed.
# Set by the caller: TESMOR_DESKTOP_SOURCE (this folder), TESMOR_BINDIR and
# TESMOR_DATADIR (relative to the prefix, or absolute).

foreach(dir BINDIR DATADIR)
  if(IS_ABSOLUTE "${TESMOR_${dir}}")
    set(full_${dir} "${TESMOR_${dir}}")
  else()
    set(full_${dir} "${CMAKE_INSTALL_PREFIX}/${TESMOR_${dir}}")
  endif()
endforeach()

# One argument of an Exec line: in double quotes with '"', '`', '$' and '\'
# escaped and '%' doubled; a path with a control character cannot be named.
function(tesmor_exec_argument text out)
  foreach(code RANGE 1 31)
    string(ASCII ${code} control)
    string(FIND "${text}" "${control}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "A desktop entry cannot name the path \"${text}\" (it holds a control character).")
    endif()
  endforeach()
  foreach(ch "\\" "\"" "`" "$")
    string(REPLACE "${ch}" "\\${ch}" text "${text}")
  endforeach()
  string(REPLACE "%" "%%" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

tesmor_exec_argument("${full_BINDIR}/tesmor" program)
# A document opens the development environment beside the program.
tesmor_exec_argument("${full_BINDIR}/ide.tsm" environment)
set(entries tesmor "${program} %f" tesmor-document "${program} ${environment} %f")
set(applications "$ENV{DESTDIR}${full_DATADIR}/applications")
while(entries)
  list(POP_FRONT entries name TESMOR_EXEC)
  # The value's own escape doubles every backslash.
  string(REPLACE "\\" "\\\\" TESMOR_EXEC "${TESMOR_EXEC}")
  file(READ "${TESMOR_DESKTOP_SOURCE}/${name}.desktop.in" template)
  string(CONFIGURE "${template}" entry @ONLY)
  message(STATUS "Installing: ${applications}/${name}.desktop")
  file(MAKE_DIRECTORY "${applications}")
  file(WRITE "${applications}/${name}.desktop" "${entry}")
  # The manifest names files as installed, without the staging folder.
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${full_DATADIR}/applications/${name}.desktop")
endwhile()

if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return() # a staging folder: its packager refreshes the caches where it lands
endif()
function(tesmor_refresh program)
  find_program(tool_${program} ${program})
  if(tool_${program})
    list(JOIN ARGN " " arguments)
    message(STATUS "Refreshing: ${program} ${arguments}")
    execute_process(COMMAND "${tool_${program}}" ${ARGN} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(WARNING "${program} ${ARGN} failed (${result}).")
    endif()
  endif()
endfunction()
tesmor_refresh(update-mime-database "${full_DATADIR}/mime")
tesmor_refresh(update-desktop-database -q "${full_DATADIR}/applications")
# An icon cache hides icons added after it was made: one already there is
# made again.
set(hicolor "${full_DATADIR}/icons/hicolor")
if(EXISTS "${hicolor}/icon-theme.cache")
  tesmor_refresh(gtk-update-icon-cache -q -t -f "${hicolor}")
endif()
