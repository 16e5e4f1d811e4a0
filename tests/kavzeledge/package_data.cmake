# The shipped data files (share/<package>/...) are copied into the build's
# share folder, where the programs and tests find them from their own
# executable (platform/package_data.h). configure_file re-runs the copy
# whenever a source file changes.
file(GLOB_RECURSE zeledge_share_files CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/share ${PROJECT_SOURCE_DIR}/share/*)
foreach(f ${zeledge_share_files})
  configure_file(${PROJECT_SOURCE_DIR}/share/${f} ${PROJECT_BINARY_DIR}/share/${f} COPYONLY)
endforeach()
