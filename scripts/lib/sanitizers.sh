# Sanitizer trees for scripts/test and scripts/fuzz: clang builds beside the main build
# with only what their runs need (no window, no benchmarks).
#   sanitizer_build address [TARGET...]  AddressSanitizer + UndefinedBehaviorSanitizer, with
#                                        the fuzz targets; default targets unit_tests, fuzzers
#   sanitizer_build thread [TARGET...]   ThreadSanitizer; default target thread_tests
#   sanitizer_env COMMAND...             runs COMMAND with the sanitizers' report options

sanitizer_address_dir=${LAUNCHER_BUILD_DIR:-$root/build}-asan
sanitizer_thread_dir=${LAUNCHER_BUILD_DIR:-$root/build}-tsan

sanitizer_build() {
  local kind=$1
  shift
  local dir sanitize extra=() targets=("$@")
  case $kind in
    address)
      dir=$sanitizer_address_dir sanitize="address;undefined" extra=(-DLAUNCHER_BUILD_FUZZERS=ON)
      [ ${#targets[@]} -gt 0 ] || targets=(unit_tests fuzzers)
      ;;
    thread)
      dir=$sanitizer_thread_dir sanitize=thread
      [ ${#targets[@]} -gt 0 ] || targets=(thread_tests)
      ;;
    *) echo "sanitizer_build: address or thread, not $kind"; return 2 ;;
  esac
  # -O1 and line tables only: reports with file and line at a fraction of the build time.
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Sanitize \
    -DCMAKE_C_FLAGS="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" \
    -DLAUNCHER_SANITIZE="$sanitize" -DLAUNCHER_WITH_SHELL=OFF -DLAUNCHER_BUILD_BENCH=OFF "${extra[@]}" >/dev/null &&
    cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"
}

sanitizer_env() {
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:check_initialization_order=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
    "$@"
}
