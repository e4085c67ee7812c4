# orvel_area(<name> SOURCES ... DEPENDS ...): the static library of one area,
# named orvel_<name>, with src/ on the include path so headers read "core/result.h".
function(orvel_area name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPENDS" ${ARGN})
  if(NOT A_SOURCES)
    set(empty ${CMAKE_BINARY_DIR}/generated/empty_${name}.cpp)
    file(WRITE ${empty} "// ${name}: no sources yet\n")
    set(A_SOURCES ${empty})
  endif()
  add_library(orvel_${name} STATIC ${A_SOURCES})
  target_include_directories(orvel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(orvel_${name} PUBLIC ${A_DEPENDS})
  orvel_area_optimization(${name})
endfunction()

# orvel_area_glob(<name> DEPENDS ...): every .cpp under src/<name>, sub-folders included.
function(orvel_area_glob name)
  cmake_parse_arguments(A "" "" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  if(NOT name STREQUAL "core")
    list(PREPEND A_DEPENDS orvel_core)
  endif()
  orvel_area(${name} SOURCES ${sources} DEPENDS ${A_DEPENDS})
  orvel_compile_desktop_callers_apart(orvel_${name} ${sources})
endfunction()

# A file that calls the desktop's libraries (GTK, WebKit, the Secret Service,
# notifications, the tray), directly or through the platform's desktop headers,
# compiles on its own, outside the unity batches: a program that uses only the
# rest of its library then neither links nor loads those libraries, whose
# symbol binding costs every test process a tenth of a second at start.
function(orvel_compile_desktop_callers_apart target)
  set(pattern "#include (<(gtk|webkit2|libnotify|libayatana|libsecret|glib|gio)|\"platform/(desktop/|shell/desktop_shell\\.h|shell/provider_oauth_window_desktop\\.h|shell/web_view_script\\.h))")
  foreach(source IN LISTS ARGN)
    get_filename_component(folder ${source} DIRECTORY)
    get_filename_component(stem ${source} NAME_WE)
    set(files ${source})
    if(EXISTS ${folder}/${stem}.h)
      list(APPEND files ${folder}/${stem}.h)
    endif()
    foreach(file IN LISTS files)
      file(STRINGS ${file} desktop_includes REGEX "${pattern}")
      if(desktop_includes)
        set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        break()
      endif()
    endforeach()
  endforeach()
endfunction()

# orvel_link_every_area(<target>): every area library, grouped so the linker
# resolves their calls into one another. A unity batch brings in all of its
# files' references, which a single object of the batch may not have needed.
function(orvel_link_every_area target)
  set(libraries)
  foreach(area IN LISTS ORVEL_AREAS)
    if(TARGET orvel_${area})
      list(APPEND libraries orvel_${area})
    endif()
  endforeach()
  if(TARGET orvel_frontend_assets)
    list(APPEND libraries orvel_frontend_assets)
  endif()
  target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${libraries}>")
endfunction()

# orvel_test_code(<target>): what every test program shares: src/ and tests/ on
# the include path, every area library, the loopback fixtures, test code's flags.
function(orvel_test_code target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  orvel_link_every_area(${target})
  if(TARGET orvel_test_fixtures)
    target_link_libraries(${target} PRIVATE orvel_test_fixtures)
  endif()
  orvel_unoptimized_test_code(${target})
endfunction()

# orvel_test_suites(<target> PROPERTIES ...): after <target> links, CTest learns
# one test per GoogleTest suite, which runs the suite's cases in one process.
# A process a case costs most under the sanitizers, where starting a test
# program takes half a second; a suite's cases already share their fixture
# code, and a failure is still reported with the case's name.
function(orvel_test_suites target)
  cmake_parse_arguments(A "" "" "PROPERTIES" ${ARGN})
  # One argument through the custom command, which would split a list.
  list(JOIN A_PROPERTIES " " properties)
  set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${tests_file}
    COMMAND ${CMAKE_COMMAND}
      -D TEST_EXECUTABLE=$<TARGET_FILE:${target}>
      -D TEST_FILE=${tests_file}
      -D TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}
      "-D TEST_PROPERTIES=${properties}"
      -D DISCOVERY_TIMEOUT=60
      -P ${PROJECT_SOURCE_DIR}/cmake/add_test_suites.cmake
    VERBATIM)
  file(WRITE ${include_file}
    "if(EXISTS [==[${tests_file}]==])\n"
    "  include([==[${tests_file}]==])\n"
    "else()\n"
    "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# The browser-shell programs that run each app in a network namespace and on a
# keyring of their own share neither the app's default single-instance port nor
# a keyring with another test, so they run beside the rest. Where no namespace
# can be made, their apps start on the host's loopback and take that port one
# at a time.
execute_process(COMMAND unshare -n true RESULT_VARIABLE orvel_no_network_namespace OUTPUT_QUIET ERROR_QUIET)
if(orvel_no_network_namespace)
  set(orvel_app_in_namespace RESOURCE_LOCK orvel_default_single_instance_port)
else()
  set(orvel_app_in_namespace "")
endif()

# orvel_test(<name> [EACH_CASE] SOURCES ... DEPENDS ...): one GoogleTest
# executable, its suites registered with CTest one by one. EACH_CASE gives every
# case a process of its own instead, for programs that open real windows: the
# toolkit and the web view are set up once a process, as in the app.
function(orvel_test name)
  cmake_parse_arguments(A "EACH_CASE" "" "SOURCES;DEPENDS;PROPERTIES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  # The C++ library comes first: the weak copies of its functions in our archives
  # then satisfy nothing, and so pull in no archive member (nor the desktop
  # libraries that member needs) that the test does not call.
  target_link_libraries(${name} PRIVATE stdc++ ${A_DEPENDS} GTest::gtest GTest::gmock GTest::gtest_main)
  orvel_test_code(${name})
  orvel_use_test_precompiled_headers(${name})
  if(TARGET orvel_case_watchdog)
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:orvel_case_watchdog>)
  endif()
  # The timeouts leave the case watchdog (five minutes a case) time to print
  # the stacks of a stuck case first.
  if(A_EACH_CASE)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 480 ${A_PROPERTIES})
  else()
    # A whole suite can take minutes under the sanitizers on two cores.
    orvel_test_suites(${name} PROPERTIES TIMEOUT 1200 ${A_PROPERTIES})
  endif()
endfunction()

# orvel_test_support(<name> SOURCES ... DEPENDS ...): test helpers that several
# test programs share, compiled once as a static library with the test code's flags.
# It and the programs below take no GoogleTest, so no precompiled header fits them.
function(orvel_test_support name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PUBLIC ${A_DEPENDS})
  orvel_unoptimized_test_code(${name})
endfunction()

# orvel_test_program(<name> SOURCES ... DEPENDS ...): a program a test starts (a
# child that crashes on cue, say), built as test code over every area library.
function(orvel_test_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE stdc++ ${A_DEPENDS})
  orvel_test_code(${name})
endfunction()

# orvel_test_glob(<area> DEPENDS ...): every *_test.cpp under tests/<area> in one
# executable <area>_tests, linked with the area's library.
function(orvel_test_glob area)
  cmake_parse_arguments(A "" "" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${area}/*_test.cpp)
  if(sources)
    orvel_test(${area}_tests SOURCES ${sources} DEPENDS orvel_${area} ${A_DEPENDS})
  endif()
endfunction()

# orvel_test_paths(<target> NAME value ...): the paths a test program needs
# (source folders, helper programs) as macros in a header of its own,
# "test_paths.h". Only the files that include it carry the checkout's folder,
# so the compiler cache still serves the rest of the target to a clone in
# another folder. Values may be generator expressions.
function(orvel_test_paths target)
  set(content "#pragma once\n// Generated by CMake: the paths this test program needs.\n")
  set(rest ${ARGN})
  while(rest)
    list(POP_FRONT rest name value)
    string(APPEND content "#define ${name} \"${value}\"\n")
  endwhile()
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths)
  file(GENERATE OUTPUT ${folder}/test_paths.h CONTENT "${content}")
  target_include_directories(${target} PRIVATE ${folder})
endfunction()
