# Build conventions shared by every folder.

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# The tree builds without a warning; -DQUNA_WERROR=OFF for a compiler newer
# than the one the tree is checked with.
option(QUNA_WERROR "Treat compiler warnings as errors" ON)
if(QUNA_WERROR)
  add_compile_options(-Werror)
endif()
if(QUNA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Firmware code: the same sources as the images, without exceptions or RTTI.
# Position-independent and hidden, so that one copy can live inside each
# module's shared object without meeting another module's copy.
function(quna_firmware_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON
                        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# Host code (the simulated platform and tools): ordinary C++ with the
# standard library.
function(quna_host_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# quna_module(Name SOURCES ... LIBS ...): a module's code as a static library
# Name_code (what its tests link), and as a loadable object Name (what the
# simulator loads with RTLD_LOCAL, so that no two modules share a global).
function(quna_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  quna_firmware_library(${name}_code ${M_SOURCES})
  target_link_libraries(${name}_code PUBLIC ${M_LIBS})
  add_library(${name} MODULE ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_link_libraries(${name} PRIVATE -Wl,--whole-archive ${name}_code -Wl,--no-whole-archive
                        ${M_LIBS} quna_machine)
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
  # Everything above stays hidden, the entry point too; the loader finds it
  # through the one symbol exported here, quna_module_entry, named after the
  # `entry` line of the folder's module.ini.
  file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/module.ini entry_line REGEX "^entry[ \t]*=")
  if(entry_line)
    string(REGEX REPLACE "^entry[ \t]*=[ \t]*([A-Za-z_0-9]+).*" "\\1" entry "${entry_line}")
    file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}_entry.cpp CONTENT
      "extern \"C\" void ${entry}();\nextern \"C\" __attribute__((visibility(\"default\"))) void *const quna_module_entry = reinterpret_cast<void *>(&${entry});\n")
    target_sources(${name} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${name}_entry.cpp)
  endif()
  set_target_properties(${name} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
endfunction()

# quna_test(name SOURCES ... LIBS ...): one GoogleTest program, one CTest entry.
function(quna_test name)
  if(QUNA_FUZZ)
    return()  # the fuzz build takes the libraries only
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  # A test that names a missing source is a mistake, not a test to leave out.
  foreach(src ${T_SOURCES})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      message(FATAL_ERROR "test ${name}: its source ${src} is missing")
    endif()
  endforeach()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1;QUNA_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# quna_image_form(name SOURCE file [DEFINES -D...]): one firmware source built
# by clang with the image build's code generation flags, for an ELF target so
# that it links into host programs: the code the images run, for the host's
# tests and benchmarks. Not made where there is no clang.
find_program(QUNA_IMAGE_CXX clang++)
function(quna_image_form name)
  cmake_parse_arguments(F "" "SOURCE" "DEFINES" ${ARGN})
  if(NOT QUNA_IMAGE_CXX)
    return()
  endif()
  get_filename_component(base ${F_SOURCE} NAME_WE)
  set(object ${CMAKE_CURRENT_BINARY_DIR}/${base}_image.o)
  add_custom_command(OUTPUT ${object}
    COMMAND ${QUNA_IMAGE_CXX} --target=x86_64-linux-gnu -std=c++20 -O2 -ffreestanding -nostdinc++ -nostdlibinc
            -fno-exceptions -fno-rtti -mno-red-zone -fno-threadsafe-statics -mno-stack-arg-probe
            -fno-stack-protector -mno-avx -fno-asynchronous-unwind-tables -fno-unwind-tables -fPIE
            -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers -Wglobal-constructors
            -Wexit-time-destructors -Werror
            -DQUNA_IMAGE_BUILD=1 -I${PROJECT_SOURCE_DIR} ${F_DEFINES} -MD -MF ${object}.d
            -c ${CMAKE_CURRENT_SOURCE_DIR}/${F_SOURCE} -o ${object}
    DEPENDS ${F_SOURCE} DEPFILE ${object}.d
    COMMENT "${F_SOURCE} as the images build it (clang)")
  add_library(${name} STATIC ${object})
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
endfunction()
