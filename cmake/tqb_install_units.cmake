# Install-time half of share/CMakeLists.txt: writes the systemd units with
# the path of tqb under the prefix being installed to, which is known only
# now (cmake --install --prefix, CPack's staging), not when the build was
# configured. Runs inside cmake_install.cmake, where CMAKE_INSTALL_PREFIX is
# the prefix of this install; DESTDIR is added by file(INSTALL), as for
# every other file, so a staged package still names its final path.
#
# Expects TQB_UNIT_TEMPLATES (list of name.service.in), TQB_UNIT_DESTS (the
# matching install directories, relative to the prefix or absolute),
# TQB_UNIT_BINDIR_IN (CMAKE_INSTALL_BINDIR as configured) and
# TQB_UNIT_STAGE (a build-tree directory to write the units into first).

if(IS_ABSOLUTE "${TQB_UNIT_BINDIR_IN}")
  set(TQB_UNIT_BINDIR "${TQB_UNIT_BINDIR_IN}")
else()
  set(TQB_UNIT_BINDIR "${CMAKE_INSTALL_PREFIX}/${TQB_UNIT_BINDIR_IN}")
endif()
# Installs to several prefixes may run at once from one build tree: each
# writes its units in a directory of its own.
string(MD5 _tqb_unit_key "${TQB_UNIT_BINDIR}")
set(_tqb_unit_dir "${TQB_UNIT_STAGE}/${_tqb_unit_key}")

list(LENGTH TQB_UNIT_TEMPLATES _tqb_unit_count)
math(EXPR _tqb_unit_last "${_tqb_unit_count} - 1")
foreach(_tqb_i RANGE ${_tqb_unit_last})
  list(GET TQB_UNIT_TEMPLATES ${_tqb_i} _tqb_template)
  list(GET TQB_UNIT_DESTS ${_tqb_i} _tqb_dest)
  get_filename_component(_tqb_name "${_tqb_template}" NAME)
  string(REGEX REPLACE "\\.in$" "" _tqb_name "${_tqb_name}")
  configure_file("${_tqb_template}" "${_tqb_unit_dir}/${_tqb_name}" @ONLY)
  if(NOT IS_ABSOLUTE "${_tqb_dest}")
    set(_tqb_dest "${CMAKE_INSTALL_PREFIX}/${_tqb_dest}")
  endif()
  file(INSTALL DESTINATION "${_tqb_dest}" TYPE FILE FILES "${_tqb_unit_dir}/${_tqb_name}")
endforeach()
