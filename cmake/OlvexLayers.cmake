# The product is built as "areas": one OBJECT library per layer, per algo
# family and per folder where a heavy third-party library lives. Each area
# carries only its own third-party libraries, so a test binary that links a
# few areas gets a few libraries, and a change to one family relinks only the
# targets that link that family.
#
# OBJECT libraries keep every object file in the link, so the static
# registries (algos, read filters, help topics, the message catalogue) always
# survive. CMake adds an object library's objects only to the targets that
# link it directly, so olvex_link() below links the whole dependency closure
# directly.
#
#   olvex_area(NAME DIR [DEPENDS areas...] [LIBS third-party...] [EXCLUDE files...])
#       An area of every .cpp below DIR (relative to the top source folder),
#       except the files below the folder of another area. DEPENDS names the
#       areas whose code it calls; LIBS the third-party targets its own
#       sources use (they reach every target linking the area).
#   olvex_family(FOLDER [DEPENDS areas...] [LIBS third-party...])
#       What an algo family under src/algo needs beyond the algo framework:
#           olvex_family(vcall LIBS hdf5::hdf5)
#   olvex_algo_families(DIR [FRAMEWORK folders...])
#       Every folder directly below DIR becomes the area olvex_algo_<folder>,
#       depending on olvex_algo and on what olvex_family() declared; the
#       FRAMEWORK folders stay part of the framework's own area (their
#       sources are olvex_algo's, and every family may include them).
#   olvex_add_area_sources()
#       Globs the sources of every area; call it once all areas are declared.
#   olvex_link(TARGET areas...)
#       Links the areas and every area they depend on into TARGET (and, in
#       the GCC sanitizer build, the hook of cmake/AsanGlobals.c).
#   olvex_write_area_graph(FILE)
#       Writes every area with its DEPENDS into FILE, one area a line
#       ("area dependency..."), for the test that refuses a cycle of areas.
#
# Files ending in _avx.cpp or _sse41.cpp get the matching -m flag, so vector
# code never leaks into scalar objects.

define_property(TARGET PROPERTY OLVEX_AREA_DIR BRIEF_DOCS "Folder of an olvex area" FULL_DOCS "Folder of an olvex area")
define_property(TARGET PROPERTY OLVEX_AREA_DEPENDS BRIEF_DOCS "Areas an olvex area calls"
                FULL_DOCS "Areas an olvex area calls")
define_property(TARGET PROPERTY OLVEX_AREA_LIBS BRIEF_DOCS "Third-party libraries of an olvex area"
                FULL_DOCS "Third-party libraries of an olvex area")

set_property(GLOBAL PROPERTY OLVEX_AREAS "")

function(olvex_area name dir)
  cmake_parse_arguments(A "" "" "DEPENDS;LIBS;EXCLUDE" ${ARGN})
  add_library(${name} OBJECT)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(${name} PUBLIC OLVEX_VERSION="${PROJECT_VERSION}")
  if(OLVEX_WERROR)
    target_compile_options(${name} PRIVATE -Werror)
  endif()
  if(A_LIBS)
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  endif()
  set_target_properties(${name} PROPERTIES
    OLVEX_AREA_DIR ${CMAKE_SOURCE_DIR}/${dir}
    OLVEX_AREA_DEPENDS "${A_DEPENDS}"
    OLVEX_AREA_LIBS "${A_LIBS}")
  set(excluded "")
  foreach(ex ${A_EXCLUDE})
    list(APPEND excluded ${CMAKE_SOURCE_DIR}/${ex})
  endforeach()
  set_property(TARGET ${name} PROPERTY OLVEX_AREA_EXCLUDE "${excluded}")
  set_property(GLOBAL APPEND PROPERTY OLVEX_AREAS ${name})
endfunction()

function(olvex_family folder)
  cmake_parse_arguments(F "" "" "DEPENDS;LIBS" ${ARGN})
  set_property(GLOBAL PROPERTY OLVEX_FAMILY_DEPENDS_${folder} ${F_DEPENDS})
  set_property(GLOBAL PROPERTY OLVEX_FAMILY_LIBS_${folder} ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY OLVEX_FAMILIES_DECLARED ${folder})
endfunction()

function(olvex_algo_families dir)
  cmake_parse_arguments(F "" "" "FRAMEWORK" ${ARGN})
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*)
  set(found "")
  foreach(e ${entries})
    get_filename_component(folder ${e} NAME)
    if(IS_DIRECTORY ${e} AND NOT folder IN_LIST F_FRAMEWORK)
      list(APPEND found ${folder})
      get_property(deps GLOBAL PROPERTY OLVEX_FAMILY_DEPENDS_${folder})
      get_property(libs GLOBAL PROPERTY OLVEX_FAMILY_LIBS_${folder})
      olvex_area(olvex_algo_${folder} ${dir}/${folder} DEPENDS olvex_algo ${deps} LIBS ${libs})
    endif()
  endforeach()
  get_property(declared GLOBAL PROPERTY OLVEX_FAMILIES_DECLARED)
  foreach(folder ${declared})
    if(NOT folder IN_LIST found)
      message(FATAL_ERROR "olvex_family(${folder}): there is no folder ${dir}/${folder}")
    endif()
  endforeach()
endfunction()

# The areas NAME calls, directly or through other areas, NAME included.
function(olvex_area_closure out)
  set(todo ${ARGN})
  set(seen "")
  while(todo)
    list(POP_FRONT todo a)
    if(a IN_LIST seen)
      continue()
    endif()
    if(NOT TARGET ${a})
      message(FATAL_ERROR "olvex: unknown area ${a}")
    endif()
    list(APPEND seen ${a})
    get_target_property(deps ${a} OLVEX_AREA_DEPENDS)
    if(deps)
      list(APPEND todo ${deps})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(olvex_add_area_sources)
  get_property(areas GLOBAL PROPERTY OLVEX_AREAS)
  set(dirs "")
  foreach(a ${areas})
    get_target_property(d ${a} OLVEX_AREA_DIR)
    list(APPEND dirs ${d})
  endforeach()
  foreach(a ${areas})
    get_target_property(dir ${a} OLVEX_AREA_DIR)
    get_target_property(excluded ${a} OLVEX_AREA_EXCLUDE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
    # Sources below a nested area's folder belong to that area.
    set(nested "")
    foreach(other ${dirs})
      string(FIND "${other}" "${dir}/" at)
      if(at EQUAL 0)
        list(APPEND nested "${other}/")
      endif()
    endforeach()
    set(own "")
    foreach(s ${srcs})
      set(mine TRUE)
      foreach(n ${nested})
        string(FIND "${s}" "${n}" at)
        if(at EQUAL 0)
          set(mine FALSE)
        endif()
      endforeach()
      if(mine)
        list(APPEND own ${s})
      endif()
    endforeach()
    set(srcs ${own})
    if(excluded)
      list(REMOVE_ITEM srcs ${excluded})
    endif()
    if(NOT srcs)
      set(stub ${CMAKE_BINARY_DIR}/${a}_empty.cpp)
      file(CONFIGURE OUTPUT ${stub} CONTENT "// ${a} has no sources yet\n")
      set(srcs ${stub})
    endif()
    foreach(s ${srcs})
      if(s MATCHES "_avx\\.cpp$")
        set_source_files_properties(${s} PROPERTIES COMPILE_OPTIONS "-mavx")
      elseif(s MATCHES "_sse41\\.cpp$")
        set_source_files_properties(${s} PROPERTIES COMPILE_OPTIONS "-msse4.1")
      endif()
    endforeach()
    target_sources(${a} PRIVATE ${srcs})
    if(OLVEX_UNITY)
      olvex_unity_batches(${a} ${srcs})
    endif()
    # The headers of the areas it calls may name their third-party types.
    olvex_area_closure(closure ${a})
    foreach(dep ${closure})
      get_target_property(libs ${dep} OLVEX_AREA_LIBS)
      if(libs AND NOT dep STREQUAL a)
        target_link_libraries(${a} PUBLIC ${libs})
      endif()
    endforeach()
  endforeach()
endfunction()

# With OLVEX_UNITY (the test command's build) an area compiles its sources in
# batches, each batch one translation unit: the headers and the templates
# they use then compile once a batch instead of once a file, which takes more
# than half off the compile of the sanitizer build. A source's batch is picked
# by the digest of its path out of 2^k batches, k growing with the area (8 to
# 16 sources a batch): a new source joins a batch and moves no other one, and
# growth only splits batches, so two sources that share a batch have shared
# one at every size before. The names a source keeps to itself (an anonymous
# namespace, static) share the batch's scope, so they stay unique within the
# area; a clash fails this build naming both definitions. Sources with flags
# of their own (the vector files) compile alone.
function(olvex_unity_batches target)
  set(plain "")
  foreach(s ${ARGN})
    get_source_file_property(options ${s} COMPILE_OPTIONS)
    get_source_file_property(definitions ${s} COMPILE_DEFINITIONS)
    if(NOT options AND NOT definitions)
      list(APPEND plain ${s})
    endif()
  endforeach()
  list(LENGTH plain count)
  set(batches 1)
  math(EXPR next "${batches} * 16")
  while(next LESS_EQUAL count)
    math(EXPR batches "${batches} * 2")
    math(EXPR next "${batches} * 16")
  endwhile()
  foreach(s ${plain})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${s})
    string(MD5 digest "${rel}")
    string(SUBSTRING "${digest}" 0 6 digest)
    math(EXPR batch "0x${digest} % ${batches}")
    set_source_files_properties(${s} PROPERTIES UNITY_GROUP ${target}_${batch})
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # gcc takes a batch's included sources for headers, where a class that
  # holds a type of the anonymous namespace is worth a warning; in a source
  # file it is not.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

function(olvex_link target)
  olvex_area_closure(closure ${ARGN})
  target_link_libraries(${target} PRIVATE ${closure})
  # The sanitizer build's registration hook (cmake/AsanGlobals.c).
  if(TARGET olvex_asan_globals)
    target_link_libraries(${target} PRIVATE olvex_asan_globals)
  endif()
endfunction()

function(olvex_write_area_graph file)
  get_property(areas GLOBAL PROPERTY OLVEX_AREAS)
  set(text "# Each line: an olvex area, then the areas it calls (its DEPENDS).\n")
  foreach(a ${areas})
    get_target_property(deps ${a} OLVEX_AREA_DEPENDS)
    if(NOT deps)
      set(deps "")
    endif()
    list(JOIN deps " " line)
    string(STRIP "${a} ${line}" line)
    string(APPEND text "${line}\n")
  endforeach()
  # Rewritten only when the graph changes, so a configure run leaves its
  # readers up to date.
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
endfunction()

# A module: an area that carries a heavy third-party library and that the
# shipped executables load with dlopen on first use (src/base/LoadableModule.h)
# instead of linking, so that a run which needs none of it never pays for
# mapping and relocating that library. It stays out of the product's areas; the
# shared object ${CMAKE_BINARY_DIR}/lib/olvex/FILE.so holds its objects, whose
# calls into the rest of the program resolve against the executable's
# exported symbols. Test binaries link the area itself.
#
#   olvex_module(NAME FILE)
#       NAME: an area declared with olvex_area; FILE: the module's file name
#       (the name the entry points give), e.g. olvex_hdf5.
function(olvex_module area file)
  set_target_properties(${area} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  set_property(GLOBAL APPEND PROPERTY OLVEX_MODULE_AREAS ${area})
  set_property(GLOBAL APPEND PROPERTY OLVEX_MODULE_FILES ${file})
  add_library(${file} MODULE)
  target_link_libraries(${file} PRIVATE ${area})
  # No build run path: the one CMake derives from HDF5's link folders ends in
  # an empty entry, which would search the working directory for libraries.
  set_target_properties(${file} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/olvex
                                           SKIP_BUILD_RPATH ON)
  install(TARGETS ${file} LIBRARY DESTINATION lib/olvex)
endfunction()
