# Where `cmake --install` puts the deliverables. The programs go to the binary directory, the core's
# library to a folder of Zembo Drive's own under the library directory, where no other program looks
# for libraries; each program finds it through a run path relative to its own location, so that a
# tree installed under any prefix (or moved as a whole) runs as it is.
include(GNUInstallDirs)

set(ZEMBO_INSTALL_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/zembo-drive)
file(RELATIVE_PATH zembo_bin_to_private_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR}/zembo-drive)
set(ZEMBO_INSTALL_PROGRAM_RPATH "$ORIGIN/${zembo_bin_to_private_lib}")

# zembo_install_program(TARGET): installs the program into the binary directory with that run path.
function(zembo_install_program target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${ZEMBO_INSTALL_PROGRAM_RPATH}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
