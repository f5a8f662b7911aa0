# Run by `cmake --install` (see ../CMakeLists.txt), when CMAKE_INSTALL_PREFIX is the prefix being
# installed to: writes the file managers' entries for the program installed under it.
# In: ZEMBO_ENTRIES_TEMPLATES (the *.in files), ZEMBO_ENTRIES_STAGING (a folder of the build),
# ZEMBO_ENTRIES_BINDIR and ZEMBO_ENTRIES_DATADIR (relative to the prefix, or absolute).

foreach(dir BINDIR DATADIR)
  if(IS_ABSOLUTE "${ZEMBO_ENTRIES_${dir}}")
    set(${dir} "${ZEMBO_ENTRIES_${dir}}")
  else()
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${ZEMBO_ENTRIES_${dir}}")
  endif()
  cmake_path(SET ${dir} NORMALIZE "${${dir}}")
  string(REGEX REPLACE "(.)/$" "\\1" ${dir} "${${dir}}")
endforeach()

# The path the entries run, as the desktop will see it (DESTDIR is only where the files are staged).
# A path with characters that the entry formats would have to escape is refused rather than written
# half-quoted.
set(ZEMBO_ACTIONS_PROGRAM "${BINDIR}/ZemboFileProviderUI")
if(NOT ZEMBO_ACTIONS_PROGRAM MATCHES "^/[A-Za-z0-9_./+-]+$")
  message(FATAL_ERROR "The file-manager actions need an absolute install prefix made of letters, digits "
                      "and _ . / + - only; the program would be: ${ZEMBO_ACTIONS_PROGRAM}")
endif()

# One staging folder per program path: installs to different prefixes never share a file.
string(MD5 program_key "${ZEMBO_ACTIONS_PROGRAM}")
set(staging "${ZEMBO_ENTRIES_STAGING}/${program_key}")
foreach(entry zembo-drive-actions.py ch.zembo.drive.makelink.desktop ch.zembo.drive.s3.desktop
              zembo-drive-makelink.nemo_action zembo-drive-s3.nemo_action)
  configure_file("${ZEMBO_ENTRIES_TEMPLATES}/${entry}.in" "${staging}/${entry}" @ONLY)
endforeach()

# Nautilus through nautilus-python (the extension checks that the selection lies in the Zembo Drive
# folder), Nemo as two actions (their exec condition asks the program the same), Dolphin as two KDE
# service menus, which cannot test a location: outside the folder the program itself answers that the
# item is not recognised.
file(INSTALL DESTINATION "${DATADIR}/nautilus-python/extensions" TYPE FILE
     FILES "${staging}/zembo-drive-actions.py")
file(INSTALL DESTINATION "${DATADIR}/nemo/actions" TYPE FILE
     FILES "${staging}/zembo-drive-makelink.nemo_action" "${staging}/zembo-drive-s3.nemo_action")
file(INSTALL DESTINATION "${DATADIR}/kio/servicemenus" TYPE PROGRAM
     FILES "${staging}/ch.zembo.drive.makelink.desktop" "${staging}/ch.zembo.drive.s3.desktop")
