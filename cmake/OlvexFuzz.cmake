# The libFuzzer executables: fuzz_<name> for every tests/fuzz/<Name>_fuzz.cpp
# harness (the harness file names its entry with OLVEX_FUZZ_TARGET).
# scripts/fuzz.sh builds and runs them. The harnesses feed the readers of
# files and formats only, so they link the CRAM area and the layers below
# it, not the algos; the model-text harness adds the model family's area,
# where that reader lives. The test command builds one of them, fuzz_rans:
# with clang it compiles and links only base, http, readdata and CRAM, not
# the algos or the executable. Every harness, the model-text one included,
# also compiles into the corpus replay binary of the test build (fuzz_tests,
# with gcc), so none of them can stop compiling unseen.
file(GLOB harnesses CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
set(OLVEX_FUZZ_TARGETS "")
foreach(src ${harnesses})
  file(STRINGS ${src} entry REGEX "^OLVEX_FUZZ_TARGET\\(")
  string(REGEX REPLACE "^OLVEX_FUZZ_TARGET\\(([a-z_0-9]+)\\).*" "\\1" name "${entry}")
  add_executable(fuzz_${name} ${src})
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(fuzz_${name} PRIVATE OLVEX_FUZZ_STANDALONE)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set(areas olvex_cram)
  if(name STREQUAL "model_text")
    list(APPEND areas olvex_algo_model)
  endif()
  olvex_link(fuzz_${name} ${areas})
  list(APPEND OLVEX_FUZZ_TARGETS fuzz_${name})
endforeach()
add_custom_target(fuzz_all DEPENDS ${OLVEX_FUZZ_TARGETS})
