# Install rules shared by every library of the package.
#
# The installed tree is rooted at <prefix>/include, and every installed header
# is reached as "tqbsvc/...": hosts put only <prefix>/include on their include
# path, so a header of their own that happens to be called platform/export.h
# can never stand in for ours. Inside this tree the headers are included by
# their path below src/ or include/ ("platform/afx/cstring.h",
# "tqbsvc/elements.h"); the install rules rewrite those paths.

set(TQB_STAGED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/staged-include)
set(TQB_STAGE_HEADER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/tqb_stage_header.cmake)

# tqb_install_headers(FROM dir [TO subdir] FILES relative/path.h ...)
# Installs the headers FROM/<file> as <includedir>/tqbsvc/[subdir/]<file>.
# Each is staged at build time in the build tree with its quoted includes
# rewritten: "tqbsvc/x.h" stays, "platform/x.h" becomes
# "tqbsvc/platform/x.h". A public header may only include public headers;
# the installed-package test compiles each one alone against the prefix.
function(tqb_install_headers)
  cmake_parse_arguments(H "" "FROM;TO" "FILES" ${ARGN})
  if(NOT H_FROM OR NOT H_FILES)
    message(FATAL_ERROR "tqb_install_headers: FROM and FILES are required")
  endif()
  set(dest tqbsvc)
  if(H_TO)
    set(dest tqbsvc/${H_TO})
  endif()
  set(staged "")
  foreach(file IN LISTS H_FILES)
    set(in ${H_FROM}/${file})
    set(out ${TQB_STAGED_INCLUDE_DIR}/${dest}/${file})
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DIN=${in} -DOUT=${out} -P ${TQB_STAGE_HEADER_SCRIPT}
      DEPENDS ${in} ${TQB_STAGE_HEADER_SCRIPT}
      COMMENT "Staging public header ${dest}/${file}"
      VERBATIM)
    list(APPEND staged ${out})
    get_filename_component(subdir ${file} DIRECTORY)
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dest}/${subdir})
  endforeach()
  # One target per call, named after the source folder below the tree and
  # the files (several libraries stage headers from one folder).
  file(RELATIVE_PATH from ${PROJECT_SOURCE_DIR} ${H_FROM})
  if(from MATCHES "^\\.\\.")
    file(RELATIVE_PATH from ${PROJECT_BINARY_DIR} ${H_FROM})
    set(from generated/${from})
  endif()
  string(MD5 files_hash "${H_FILES}")
  string(SUBSTRING ${files_hash} 0 8 files_hash)
  string(MAKE_C_IDENTIFIER "tqb_headers_${from}_${files_hash}" target)
  add_custom_target(${target} ALL DEPENDS ${staged})
endfunction()

# tqb_install_pkgconfig(TEMPLATE file.pc.in [OUTPUT name.pc])
# Configures a pkg-config file and installs it in <libdir>/pkgconfig. The
# template writes prefix=@TQB_PC_PREFIX@, libdir=@TQB_PC_LIBDIR@,
# includedir=@TQB_PC_INCLUDEDIR@ (and @TQB_PC_DATADIR@ where it needs the data
# directory): relative to ${pcfiledir}, so that a prefix
# moved after installing (or installed with DESTDIR and unpacked elsewhere)
# still works, unless the install directories were given as absolute paths.
function(tqb_install_pkgconfig)
  cmake_parse_arguments(P "" "TEMPLATE;OUTPUT" "" ${ARGN})
  if(NOT P_OUTPUT)
    get_filename_component(P_OUTPUT ${P_TEMPLATE} NAME)
    string(REGEX REPLACE "\\.in$" "" P_OUTPUT ${P_OUTPUT})
  endif()
  set(pcdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}"
     OR IS_ABSOLUTE "${CMAKE_INSTALL_DATADIR}")
    set(TQB_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(TQB_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
    set(TQB_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
    set(TQB_PC_DATADIR "${CMAKE_INSTALL_FULL_DATADIR}")
  else()
    # The path from <prefix>/<libdir>/pkgconfig back up to <prefix>.
    file(RELATIVE_PATH up /tqb-prefix/${pcdir} /tqb-prefix)
    string(REGEX REPLACE "/$" "" up "${up}")
    set(TQB_PC_PREFIX "\${pcfiledir}/${up}")
    set(TQB_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
    set(TQB_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
    set(TQB_PC_DATADIR "\${prefix}/${CMAKE_INSTALL_DATADIR}")
  endif()
  configure_file(${P_TEMPLATE} ${CMAKE_CURRENT_BINARY_DIR}/${P_OUTPUT} @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${P_OUTPUT} DESTINATION ${pcdir})
endfunction()
