# Read by cpack for each generator. The Debian packages install under /usr with their libraries
# in the multiarch folder, the CMAKE_INSTALL_LIBDIR of a tree configured for /usr only: a tree
# configured for another prefix would package its lib/ folder instead.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_K7_CONFIGURED_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "the Debian packages are built from a tree configured with -DCMAKE_INSTALL_PREFIX=/usr, "
                      "not ${CPACK_K7_CONFIGURED_PREFIX}")
endif()
