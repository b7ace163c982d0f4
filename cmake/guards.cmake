# Writes what the guards (tools/check-guards.sh) read of the target graph: at generate time, with
# every generator expression evaluated, one line per library or executable in
# <build>/guards/targets.tsv: name, type, source folder, the target's own link items (its link
# implementation and what it passes on to those linking it), its own include
# folders (set on it, not inherited), its compile options, sources (with those compiled through a
# merged file, cmake/unity.cmake) and object files. The target's
# own properties are taken here, at the end of the configure step, because $<TARGET_PROPERTY> of an
# include property would already hold what the links pass on.

function(_qm_guard_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _qm_guard_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The raw value of a property, evaluated for <target> when the build system is generated.
function(_qm_guard_eval target property out)
  get_target_property(value ${target} ${property})
  if(NOT value)
    set(value "")
  endif()
  set(${out} "$<TARGET_GENEX_EVAL:${target},${value}>" PARENT_SCOPE)
endfunction()

function(qm_write_guard_facts)
  _qm_guard_targets(${CMAKE_SOURCE_DIR} targets)
  set(lines "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR} ${dir})
    if(dir STREQUAL "")
      set(dir .)
    endif()
    if(type STREQUAL "INTERFACE_LIBRARY")
      set(links "$<TARGET_PROPERTY:${target},INTERFACE_LINK_LIBRARIES>")
      set(own_properties "")
      set(objects "")
    elseif(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      set(links "$<TARGET_PROPERTY:${target},LINK_LIBRARIES>;$<TARGET_PROPERTY:${target},INTERFACE_LINK_LIBRARIES>")
      set(own_properties INCLUDE_DIRECTORIES COMPILE_OPTIONS SOURCES QM_UNITY_MERGED)
      set(objects "$<TARGET_OBJECTS:${target}>")
    else()
      continue()
    endif()
    # Link items through $<TARGET_PROPERTY>, which evaluates $<LINK_ONLY> in a link context; values
    # are lists (;-separated), so the fields are joined by hand.
    string(APPEND lines "${target}\t${type}\t${dir}\tLINKS=$<TARGET_GENEX_EVAL:${target},${links}>")
    foreach(property IN LISTS own_properties ITEMS INTERFACE_INCLUDE_DIRECTORIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES
                                                   INTERFACE_COMPILE_OPTIONS)
      _qm_guard_eval(${target} ${property} value)
      string(APPEND lines "\t${property}=${value}")
    endforeach()
    string(APPEND lines "\tOBJECTS=${objects}\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/guards/targets.tsv CONTENT "${lines}")
endfunction()
