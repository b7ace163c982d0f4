# qm_modbus_tab(<target> MAP <map.toml> SHARED <globals.blk.toml> FILES <class files...> [TEST_CLASS <file>])
# Generates the register map table modbus_tab from the layout rules and the class data files and
# builds it as an OBJECT library <target> (link it once into an executable, beside the registry
# generated from the same files).
include_guard(GLOBAL)

function(qm_modbus_tab target)
  cmake_parse_arguments(ARG "" "MAP;SHARED;TEST_CLASS" "FILES" ${ARGN})
  set(script ${CMAKE_SOURCE_DIR}/tools/blockgen/blockgen_modbus.py)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}/modbus_tab.cpp)
  set(args --map ${ARG_MAP} --shared ${ARG_SHARED} --out ${out})
  set(deps ${ARG_MAP} ${ARG_SHARED} ${ARG_FILES} ${script} ${CMAKE_SOURCE_DIR}/tools/blockgen/blockgen.py
           ${CMAKE_SOURCE_DIR}/tools/blockgen/blockgen_model.py)
  if(ARG_TEST_CLASS)
    list(APPEND args --test-class ${ARG_TEST_CLASS})
    list(APPEND deps ${ARG_TEST_CLASS})
  endif()
  add_custom_command(OUTPUT ${out}
                     COMMAND ${Python3_EXECUTABLE} -B ${script} ${args} ${ARG_FILES}
                     DEPENDS ${deps}
                     COMMENT "Generating the Modbus register map for ${target}"
                     VERBATIM)
  add_library(${target} OBJECT ${out})
  target_compile_options(${target} PRIVATE ${QM_WARNINGS})
  target_link_libraries(${target} PUBLIC qm_core_modbus_slave)
endfunction()
