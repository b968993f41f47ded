# The deployment bundle (build/bundle): the layout a host runs from, with the
# interpreter home "./" and the module search path ".", "./" and "./lib".
korvane_python_query(KORVANE_PYTHON_PREFIX "the Python installation prefix"
  "import sys; print(sys.base_prefix)")
korvane_python_query(KORVANE_SITE_PACKAGES "the venv site-packages"
  "import sysconfig; print(sysconfig.get_paths()['purelib'])")

set(KORVANE_BUNDLE_DIR "${CMAKE_BINARY_DIR}/bundle")
# Executables for the bundle's bin/: a tool's list file adds its target with
#   set_property(GLOBAL APPEND PROPERTY KORVANE_BUNDLE_TOOLS <target>)

function(korvane_bundle_command OUT_VAR DEST)
  get_property(tools GLOBAL PROPERTY KORVANE_BUNDLE_TOOLS)
  set(cmd "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/scripts/make_bundle.py"
      --out "${DEST}"
      --library "$<TARGET_FILE:korvane>"
      --bundle-library "$<TARGET_FILE:korvane_bundle>"
      --python-prefix "${KORVANE_PYTHON_PREFIX}"
      --site-packages "${KORVANE_SITE_PACKAGES}"
      --nlohmann-include "${KORVANE_NLOHMANN_INCLUDE}"
      --header "${PROJECT_SOURCE_DIR}/wrapper/korvane_wrapper.h"
      --header "${PROJECT_SOURCE_DIR}/bundle_check/korvane_bundle.h"
      --package "${PROJECT_SOURCE_DIR}/korvane_detect"
      --package-module "$<TARGET_FILE:korvane_detect_module>"
      --version "${PROJECT_VERSION}")
  foreach(tool IN LISTS tools)
    list(APPEND cmd --tool "$<TARGET_FILE:${tool}>")
  endforeach()
  set(${OUT_VAR} "${cmd}" PARENT_SCOPE)
endfunction()

# Called at the end of the top-level list file, once every tool is known.
function(korvane_add_bundle_targets)
  get_property(tools GLOBAL PROPERTY KORVANE_BUNDLE_TOOLS)
  korvane_bundle_command(link_cmd "${KORVANE_BUNDLE_DIR}")
  add_custom_target(bundle ALL
    COMMAND ${link_cmd}
    DEPENDS korvane korvane_bundle korvane_detect_module ${tools}
            "${PROJECT_SOURCE_DIR}/scripts/make_bundle.py"
    COMMENT "Laying out the deployment bundle in ${KORVANE_BUNDLE_DIR}"
    VERBATIM)
  set(KORVANE_BUNDLE_COPY_DIR "${CMAKE_BINARY_DIR}/bundle-copy" CACHE PATH
      "where 'bundle-copy' puts a relocatable bundle of real files")
  korvane_bundle_command(copy_cmd "${KORVANE_BUNDLE_COPY_DIR}")
  add_custom_target(bundle-copy
    COMMAND ${copy_cmd} --copy
    DEPENDS korvane korvane_bundle korvane_detect_module ${tools}
    COMMENT "Copying a relocatable bundle to ${KORVANE_BUNDLE_COPY_DIR}"
    VERBATIM)
endfunction()
