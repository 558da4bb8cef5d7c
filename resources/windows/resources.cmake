# helper.exe's version resource and application manifest, included by the
# top-level CMakeLists.txt for Windows builds only.
enable_language(RC)
set(HELPER_RC ${CMAKE_BINARY_DIR}/helper.rc)
# Always run: the version follows the checkout, not the last configure.
add_custom_target(helper_rc
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DTEMPLATE=${CMAKE_CURRENT_LIST_DIR}/helper.rc.in
          -DMANIFEST=${CMAKE_CURRENT_LIST_DIR}/helper.manifest -DOUTPUT=${HELPER_RC}
          -P ${CMAKE_CURRENT_LIST_DIR}/version.cmake
  BYPRODUCTS ${HELPER_RC}
  VERBATIM)
target_sources(helper PRIVATE ${HELPER_RC})
set_source_files_properties(${HELPER_RC} PROPERTIES OBJECT_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/helper.manifest)
add_dependencies(helper helper_rc)
