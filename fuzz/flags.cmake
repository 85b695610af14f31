# Compiler flags of the fuzzing build (BREVIK_FUZZ), for the product libraries and the fuzz targets
# alike: coverage for libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, every undefined
# behaviour fatal so that the fuzzer records it as a crash. Assertions stay on.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "BREVIK_FUZZ needs clang with libFuzzer, e.g. -DCMAKE_CXX_COMPILER=clang++-14")
endif()
add_compile_options(-O1 -gline-tables-only -fno-omit-frame-pointer
                    -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
