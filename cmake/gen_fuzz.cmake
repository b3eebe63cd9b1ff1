# Fuzz targets: every fuzz/<name>_fuzz.cpp becomes the program <name>_fuzz
# when HEXMOOR_FUZZ is on. Under clang they link libFuzzer; under g++ they
# link fuzz/driver_main.cpp, which replays the seeds and runs random mutations.
option(HEXMOOR_FUZZ "Build the fuzz targets" OFF)
if(HEXMOOR_FUZZ)
  file(GLOB HX_FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(f ${HX_FUZZ_TARGETS})
    get_filename_component(fname ${f} NAME_WE)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      add_executable(${fname} ${f})
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer)
    else()
      add_executable(${fname} ${f} ${CMAKE_SOURCE_DIR}/fuzz/driver_main.cpp)
    endif()
    target_link_libraries(${fname} PRIVATE hexmoor_lib)
  endforeach()
endif()
