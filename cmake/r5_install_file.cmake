# Included at install time (install(CODE)): writes a file made from a template
# with the install-time prefix, so that the installed paths are right for
# whatever prefix the tree is installed under (cmake --install --prefix,
# DESTDIR, the package).
#
# In: R5_TEMPLATE, R5_DESTINATION (relative to the prefix, or absolute),
# R5_NAME, and the relative install directories R5_BINDIR, R5_LIBDIR,
# R5_INCLUDEDIR, R5_WWWDIR, R5_LIBEXECDIR; PROJECT_VERSION.
function(r5_absolute out relative)
  if(IS_ABSOLUTE "${relative}")
    set(${out} "${relative}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${relative}" PARENT_SCOPE)
  endif()
endfunction()

set(R5_PREFIX "${CMAKE_INSTALL_PREFIX}")
r5_absolute(R5_FULL_BINDIR "${R5_BINDIR}")
r5_absolute(R5_FULL_LIBDIR "${R5_LIBDIR}")
r5_absolute(R5_FULL_INCLUDEDIR "${R5_INCLUDEDIR}")
r5_absolute(R5_FULL_WWWDIR "${R5_WWWDIR}")
r5_absolute(R5_FULL_LIBEXECDIR "${R5_LIBEXECDIR}")
r5_absolute(r5_dir "${R5_DESTINATION}")

set(r5_target "$ENV{DESTDIR}${r5_dir}/${R5_NAME}")
message(STATUS "Installing: ${r5_target}")
configure_file("${R5_TEMPLATE}" "${r5_target}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${r5_dir}/${R5_NAME}")
