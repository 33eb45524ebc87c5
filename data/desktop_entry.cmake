# Installs the desktop entry with its Exec line naming the installed program: run by `cmake
# --install` (and CPack) after the variables CORVANE_DESKTOP_ENTRY (the entry, whose Exec line
# starts the program by the placeholder @PROGRAM@), CORVANE_DESKTOP_ENTRY_OUT (where the filled-in
# entry is made), CORVANE_INSTALLED_PROGRAM and CORVANE_APPLICATIONS_DIR (each relative to the
# prefix, or absolute) are set.
foreach(var CORVANE_INSTALLED_PROGRAM CORVANE_APPLICATIONS_DIR)
  if(NOT IS_ABSOLUTE "${${var}}")
    set(${var} "${CMAKE_INSTALL_PREFIX}/${${var}}")
  endif()
endforeach()

# Exec's rules: % doubled; a path holding a reserved character in double quotes, with ", `, $ and
# \ escaped (a plain path stays bare, as simpler readers of Exec, xdg-open's own, want it); then
# the key file's (each \ doubled).
set(program "${CORVANE_INSTALLED_PROGRAM}")
string(REPLACE "%" "%%" program "${program}")
if(program MATCHES "[ \t\n\"'\\><~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" program "${program}")
  foreach(char "\"" "`" "$")
    string(REPLACE "${char}" "\\${char}" program "${program}")
  endforeach()
  set(program "\"${program}\"")
endif()
string(REPLACE "\\" "\\\\" program "${program}")

file(READ "${CORVANE_DESKTOP_ENTRY}" entry)
string(REPLACE "@PROGRAM@" "${program}" entry "${entry}")
file(WRITE "${CORVANE_DESKTOP_ENTRY_OUT}" "${entry}")
file(INSTALL "${CORVANE_DESKTOP_ENTRY_OUT}" DESTINATION "${CORVANE_APPLICATIONS_DIR}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
