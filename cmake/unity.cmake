# Unity builds of our own: a target's C++ sources compiled in merged batches, so the headers they
# share are parsed, and the templates they share instantiated, once per batch instead of once per
# source. CMake's own merged files include each source by its absolute path, which the compiler
# cache hashes: no two clones of the repository would share a merged object. Ours, in
# <target's build folder>/_qm_unity/<target>/, include each source by its path relative to the
# merged file itself, the same in every clone whose build folder lies in the same place, and need
# no include folder of their own. tools/guards/host_calls.py reads them to tell an object's sources.

# Sources CMake would also keep apart: not C++, or with compile settings of their own; and
# generated ones, which only a target's own sources make the build generate before compiling.
function(_qm_unity_apart source out)
  set(apart FALSE)
  if(NOT source MATCHES "\\.(cpp|cc|cxx)$" OR source MATCHES "\\$<")
    set(apart TRUE)
  else()
    foreach(property IN ITEMS SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY COMPILE_OPTIONS COMPILE_DEFINITIONS
                              COMPILE_FLAGS INCLUDE_DIRECTORIES GENERATED)
      get_source_file_property(value ${source} ${property})
      if(value)
        set(apart TRUE)
      endif()
    endforeach()
  endif()
  set(${out} ${apart} PARENT_SCOPE)
endfunction()

# Runs at the end of the target's folder, once every source was added.
function(_qm_unity_write target size)
  get_target_property(sources ${target} SOURCES)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(folder ${binary_dir}/_qm_unity/${target})
  set(merged "")
  set(batches "")
  set(text "")
  set(count 0)
  foreach(source IN LISTS sources)
    _qm_unity_apart(${source} apart)
    if(apart)
      continue()
    endif()
    get_filename_component(path ${source} ABSOLUTE)
    file(RELATIVE_PATH relative ${folder} ${path})
    string(APPEND text "#include \"${relative}\"\n")
    list(APPEND merged ${source})
    math(EXPR count "${count} + 1")
    if(count EQUAL size)
      list(LENGTH batches index)
      file(CONFIGURE OUTPUT ${folder}/unity_${index}.cpp CONTENT "${text}" @ONLY)
      list(APPEND batches ${folder}/unity_${index}.cpp)
      set(text "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    list(LENGTH batches index)
    file(CONFIGURE OUTPUT ${folder}/unity_${index}.cpp CONTENT "${text}" @ONLY)
    list(APPEND batches ${folder}/unity_${index}.cpp)
  endif()
  if(batches)
    # The merged sources leave the target's sources (a source's own properties would reach every
    # target of the folder that shares it); QM_UNITY_MERGED keeps them for the guards.
    set(rest ${sources})
    list(REMOVE_ITEM rest ${merged})
    set_property(TARGET ${target} PROPERTY SOURCES ${rest} ${batches})
    set_property(TARGET ${target} PROPERTY QM_UNITY_MERGED ${merged})
    # The compiler cache hands the compiler a merged file's path relative to the build folder: a
    # failed assertion then names its source from the repository's top, not by way of _qm_unity.
    file(RELATIVE_PATH from_build ${CMAKE_BINARY_DIR} ${folder})
    file(RELATIVE_PATH to_source ${folder} ${CMAKE_SOURCE_DIR}/)
    set_source_files_properties(${batches} PROPERTIES COMPILE_OPTIONS "-fmacro-prefix-map=${from_build}/${to_source}=")
  endif()
endfunction()

# qm_unity_merge(<target> <sources per batch>)
# Called in the target's own folder; the batches are written at its end.
function(qm_unity_merge target size)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _qm_unity_write [[${target}]] ${size})")
endfunction()
