# The tool's files that the package's module korvane_detect._core binds as
# well (bindings/), compiled once for both: object libraries, position
# independent and hidden, whose objects the tool's layer libraries and the
# module each take. Per layer, with that layer's headers alone, so that a
# file here sees no more than its layer does. Included from tools/ and from
# bindings/, whichever comes first (a wheel's build has no tools/ of its own).
include_guard(GLOBAL)

if(NOT TARGET korvane_ffmpeg_input)
  add_subdirectory("${CMAKE_CURRENT_LIST_DIR}/input" "${CMAKE_BINARY_DIR}/tools/input")
endif()
find_path(KORVANE_SNDFILE_INCLUDE_DIR sndfile.h REQUIRED)

function(korvane_bound_objects layer)
  add_library(korvane_detect_${layer}_bound OBJECT ${ARGN})
  set_target_properties(korvane_detect_${layer}_bound PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(korvane_detect_${layer}_bound PUBLIC "${PROJECT_SOURCE_DIR}/tools")
endfunction()

set(_tools "${CMAKE_CURRENT_LIST_DIR}")

korvane_bound_objects(rules
  ${_tools}/rules/block_line.cpp
  ${_tools}/rules/blocks.cpp
  ${_tools}/rules/file_job.cpp
  ${_tools}/rules/labels.cpp
  ${_tools}/rules/level.cpp
  ${_tools}/rules/raw_format.cpp
  ${_tools}/rules/stretches.cpp
  ${_tools}/rules/task_plan.cpp
  ${_tools}/rules/tuning.cpp)
target_include_directories(korvane_detect_rules_bound BEFORE PUBLIC
  "${PROJECT_SOURCE_DIR}/analysis" "${KORVANE_NLOHMANN_INCLUDE}")

korvane_bound_objects(input
  ${_tools}/input/audio_reader.cpp
  ${_tools}/input/block_source.cpp
  ${_tools}/input/open_audio.cpp)
# The conversion of every decoded sample to a double is a loop of unknown
# length, which -O2's cost model leaves scalar.
set_source_files_properties(${_tools}/input/audio_reader.cpp
  PROPERTIES COMPILE_OPTIONS "-fvect-cost-model=dynamic")
target_include_directories(korvane_detect_input_bound PUBLIC "${KORVANE_SNDFILE_INCLUDE_DIR}")
# Headers only (an object library's links reach whoever takes its objects,
# and the module takes libsndfile through its stub instead).
target_link_libraries(korvane_detect_input_bound PUBLIC
  korvane_detect_rules_bound korvane_ffmpeg_input)

korvane_bound_objects(call
  ${_tools}/call/record_text.cpp)
# Python's headers without libpython: the module takes Python's symbols from
# the interpreter that imports it.
target_include_directories(korvane_detect_call_bound BEFORE PUBLIC ${KORVANE_DEP_INCLUDE_DIRS})
target_link_libraries(korvane_detect_call_bound PUBLIC korvane_detect_rules_bound Python3::Module)
