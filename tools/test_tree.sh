# Sourced by tools/test.sh and tools/fuzz.sh: configures build-test, the one tree of the tests and
# the fuzzers. clang with AddressSanitizer and UndefinedBehaviorSanitizer; -O1 with minimal debug
# info keeps it quick to compile and its reports readable; lld links the many test programs in
# about half the time; the product libraries carry libFuzzer's coverage; each target's sources are
# compiled in merged (unity) batches, which halves the compile work. ccache shares objects between
# clones of the repository (cmake/quillmere.cmake sets it up). Warnings are errors here, so none
# comes back unseen.
configure_test_tree() {
  cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS="-O1 -g1" -DCMAKE_C_FLAGS="-O1 -g1" -DCMAKE_EXE_LINKER_FLAGS="-fuse-ld=lld" \
    -DQM_SANITIZE=ON -DQM_FUZZ=ON -DQM_BENCH=OFF -DQM_UNITY=ON \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
}
# build-tsan: the same tests and the instrument with ThreadSanitizer alone (it excludes the others),
# used by tools/tsan.sh outside CI. It compiles each source on its own, so a source that leans on
# another's includes fails there.
configure_tsan_tree() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS="-O1 -g1" -DCMAKE_C_FLAGS="-O1 -g1" -DQM_TSAN=ON -DQM_BENCH=OFF >/dev/null
}
