# Writes the launcher's menu entry at install time, naming the installed launcher by its
# full path (a per-user install's ~/.local/bin need not be on the desktop session's search
# path), and installs it. Run by install(SCRIPT) after install(CODE) has set:
#   LAUNCHER_DESKTOP_TEMPLATE  the entry with @EXEC@ and @EXECUTABLE@ in it
#   LAUNCHER_DESKTOP_PROGRAM   the launcher's file name
#   LAUNCHER_DESKTOP_BINDIR, LAUNCHER_DESKTOP_DATADIR  below the install prefix
#   LAUNCHER_DESKTOP_WORKDIR   where the entry is written before it is installed
#
# The path becomes one argument of the entry's Exec key, written as desktop entries
# require: "%" doubled (else it starts a field code); the argument quoted in double quotes
# when it holds a reserved character, with '"', '`', '$' and '\' escaped by a backslash;
# then the key's value escaped as every string value is (a backslash doubled, line
# breaks and tabs as \n, \r, \t). A home folder named "50% off" or "Jo's files" so still
# starts the launcher. GLib (GNOME's menus, gio launch) looks for the program named by
# Exec's first word before it turns "%%" into "%", and drops an entry whose program it
# does not find: a path with "%" in it is therefore the argument of /usr/bin/env, where
# every reader turns "%%" back into "%".

file(READ "${LAUNCHER_DESKTOP_TEMPLATE}" entry)
set(exec "${CMAKE_INSTALL_PREFIX}/${LAUNCHER_DESKTOP_BINDIR}/${LAUNCHER_DESKTOP_PROGRAM}")
set(through "")
if(exec MATCHES "%")
  set(through "/usr/bin/env ")
endif()
string(REPLACE "%" "%%" exec "${exec}")
if(exec MATCHES "[ \t\n\r\"'\\\\<>~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\n" "\\n" exec "${exec}")
string(REPLACE "\r" "\\r" exec "${exec}")
string(REPLACE "\t" "\\t" exec "${exec}")
string(REPLACE "@EXEC@" "${through}${exec}" entry "${entry}")
string(REPLACE "@EXECUTABLE@" "${LAUNCHER_DESKTOP_PROGRAM}" entry "${entry}")
file(WRITE "${LAUNCHER_DESKTOP_WORKDIR}/kestrune-launcher.desktop" "${entry}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${LAUNCHER_DESKTOP_DATADIR}/applications" TYPE FILE
     FILES "${LAUNCHER_DESKTOP_WORKDIR}/kestrune-launcher.desktop")
