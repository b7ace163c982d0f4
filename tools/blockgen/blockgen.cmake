# qm_blockgen_tables(<target> OUTPUT_DIR <dir> SHARED <globals.blk.toml> FILES <class files...>
#                    [TEST_CLASS <file>])
#   Generates the block tables from the data files. The generated headers are offered by
#   <target>_headers, an INTERFACE library that class code links for its layouts, ids and entry-point
#   declarations; it stays as low as the block model.
# qm_blockgen_objects(<target> [REUSE_FROM <registry>])
#   Builds the generated tables as an OBJECT library <target> that links every class library (link it
#   once into an executable). It belongs as high as the classes it gathers, so it may be declared in
#   another folder than the tables. With REUSE_FROM, the tables of the classes both registries hold
#   are taken from the other registry's objects.
# qm_blockgen(<target> ...) does both in one folder (test registries, reusing the production
#   registry's class tables).
include_guard(GLOBAL)

function(qm_blockgen_tables target)
  cmake_parse_arguments(ARG "" "OUTPUT_DIR;SHARED;TEST_CLASS" "FILES" ${ARGN})
  set(QM_BLOCKGEN_DIR ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  set(script ${QM_BLOCKGEN_DIR}/blockgen.py)
  set(common ${ARG_FILES})
  set(deps ${ARG_FILES} ${ARG_SHARED} ${script} ${QM_BLOCKGEN_DIR}/blockgen_model.py
           ${QM_BLOCKGEN_DIR}/blockgen_emit.py ${QM_BLOCKGEN_DIR}/blockgen_texts.py)
  if(ARG_TEST_CLASS)
    list(PREPEND common --test-class ${ARG_TEST_CLASS})
    list(APPEND deps ${ARG_TEST_CLASS})
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${deps})
  execute_process(COMMAND ${Python3_EXECUTABLE} -B ${script} --outputs --out ${ARG_OUTPUT_DIR} ${common}
                  OUTPUT_VARIABLE outputs RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "blockgen: ${err}")
  endif()
  execute_process(COMMAND ${Python3_EXECUTABLE} -B ${script} --libraries ${common}
                  OUTPUT_VARIABLE libraries RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "blockgen: ${err}")
  endif()
  set(sources ${outputs})
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  add_custom_command(OUTPUT ${outputs}
                     COMMAND ${Python3_EXECUTABLE} -B ${script} --shared ${ARG_SHARED} --out ${ARG_OUTPUT_DIR} ${common}
                     DEPENDS ${deps}
                     COMMENT "Generating block tables for ${target}"
                     VERBATIM)
  add_custom_target(${target}_generate DEPENDS ${outputs})
  add_library(${target}_headers INTERFACE)
  target_include_directories(${target}_headers INTERFACE ${ARG_OUTPUT_DIR}/include)
  target_link_libraries(${target}_headers INTERFACE qm_core_blocks_model)
  add_dependencies(${target}_headers ${target}_generate)
  set_target_properties(${target}_headers PROPERTIES QM_BLOCKGEN_SOURCES "${sources}"
                                                     QM_BLOCKGEN_LIBRARIES "${libraries}")
endfunction()

function(qm_blockgen_objects target)
  cmake_parse_arguments(ARG "" "REUSE_FROM" "" ${ARGN})
  get_target_property(sources ${target}_headers QM_BLOCKGEN_SOURCES)
  get_target_property(libraries ${target}_headers QM_BLOCKGEN_LIBRARIES)
  set_source_files_properties(${sources} PROPERTIES GENERATED TRUE)
  set(reused "")
  if(ARG_REUSE_FROM)
    # A class's tables come from its own data file and the shared file alone, so a class that both
    # registries hold has the same tables in both: those are compiled once, for the other one. Only
    # the registry and the classes this one alone holds are compiled here.
    get_target_property(theirs ${ARG_REUSE_FROM}_headers QM_BLOCKGEN_SOURCES)
    list(TRANSFORM theirs REPLACE ".*/" "")
    set(own "")
    foreach(source IN LISTS sources)
      get_filename_component(name ${source} NAME)
      if(NOT name STREQUAL "registry.cpp" AND name IN_LIST theirs)
        list(APPEND reused ${name})
      else()
        list(APPEND own ${source})
      endif()
    endforeach()
    set(sources ${own})
  endif()
  add_library(${target} OBJECT ${sources})
  add_dependencies(${target} ${target}_generate)
  target_compile_options(${target} PRIVATE ${QM_WARNINGS})
  target_link_libraries(${target} PUBLIC ${target}_headers ${libraries})
  if(reused)
    list(JOIN reused "|" pattern)
    string(REPLACE "." "\\." pattern "${pattern}")
    target_sources(${target} INTERFACE
                   "$<FILTER:$<TARGET_OBJECTS:${ARG_REUSE_FROM}>,INCLUDE,/(${pattern})\\.o$>")
    add_dependencies(${target} ${ARG_REUSE_FROM})
  endif()
endfunction()

# Test registries: the production classes with a test class among them.
function(qm_blockgen target)
  qm_blockgen_tables(${target} ${ARGN})
  qm_blockgen_objects(${target} REUSE_FROM qm_core_blocks_registry)
endfunction()
