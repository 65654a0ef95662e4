# The sanitizer builds' flags and run-time options, shared by the sanitizer
# stage and the soak script. Sourced, not run. Run-time options that name a
# log directory are set by the stage itself.

# GCC's flow analysis under the sanitizers warns of uninitialised values in
# the standard library's own templates (std::function inside std::regex);
# that one warning is not an error here, every other one still is.
ORVAN_ASAN_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -Wno-maybe-uninitialized"
ORVAN_ASAN_LINK="-fsanitize=address,undefined"
ORVAN_ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
ORVAN_UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ORVAN_TSAN_FLAGS="-fsanitize=thread -fno-omit-frame-pointer -Wno-maybe-uninitialized"
ORVAN_TSAN_LINK="-fsanitize=thread"
