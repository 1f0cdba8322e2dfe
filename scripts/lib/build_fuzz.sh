# Sourced by the sanitizer suites: configures build-fuzz, the one clang build
# with AddressSanitizer, UBSan and libFuzzer's coverage. The fuzz targets and
# the C++ suites are both built there, so the core is compiled with
# sanitizers once.

# The suites' binaries (their peers and tools come with them).
QARN_SANITIZED_SUITES=(qarn_core_tests qarn_app_tests)
configure_build_fuzz() {
  if ! command -v clang++ >/dev/null; then
    echo "clang++ is missing (scripts/setup.sh installs it)"
    return 1
  fi
  mkdir -p build-fuzz
  [ -f build-fuzz/build.ninja ] && return 0
  local extra=()
  command -v ccache >/dev/null && extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # -O1 with line tables only, as fuzzing builds usually are: reports keep
  # their file and line, the sanitized compile takes a third less time. The
  # shell embeds the placeholder page: no suite here opens the window, and
  # the front end is not built a second time beside the suites that use it.
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" -DQARN_BENCH=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQARN_FUZZ=ON -DQARN_TESTS=ON "${extra[@]}" \
    -DQARN_UI_DIST="$PWD/app/shell/placeholder" \
    >build-fuzz/configure.log 2>&1 || { cat build-fuzz/configure.log; rm -f build-fuzz/build.ninja; return 1; }
}

# Everything the sanitizer suites build in build-fuzz: the C++ suites and
# the fuzz targets.
build_fuzz_targets() {
  local targets=("${QARN_SANITIZED_SUITES[@]}") src
  for src in core/tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
  cmake --build build-fuzz --target "${targets[@]}"
}
