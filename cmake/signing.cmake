# Keys of the code signatures. A deployment names its own key files; otherwise the build
# makes a key pair of its own under the build tree once (never in the sources, never
# committed) and keeps it across rebuilds.
#
#   QZ_SIGNING_KEY    private key (PEM) that signs every module the build makes
#   QZ_PUBLISHER_KEY  public key (PEM) built into the client; defaults to the public half of
#                     QZ_SIGNING_KEY. Given alone, the build signs nothing (the deployment
#                     signs its modules elsewhere with `qzsign sign`).
set(QZ_SIGNING_KEY "" CACHE FILEPATH "Private Ed25519 key (PEM) that signs the built modules")
set(QZ_PUBLISHER_KEY "" CACHE FILEPATH "Public Ed25519 key (PEM) built into the client")

find_program(QZ_OPENSSL_TOOL openssl REQUIRED)

if(NOT QZ_SIGNING_KEY AND NOT QZ_PUBLISHER_KEY)
  set(qz_key_dir ${CMAKE_BINARY_DIR}/signing)
  set(qz_signing_key ${qz_key_dir}/publisher.key)
  if(NOT EXISTS ${qz_signing_key})
    file(MAKE_DIRECTORY ${qz_key_dir})
    file(CHMOD ${qz_key_dir} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    execute_process(COMMAND ${QZ_OPENSSL_TOOL} genpkey -algorithm ED25519 -out ${qz_signing_key}
                    RESULT_VARIABLE qz_rc OUTPUT_QUIET ERROR_VARIABLE qz_err)
    if(NOT qz_rc EQUAL 0)
      message(FATAL_ERROR "cannot make the build's signing key: ${qz_err}")
    endif()
    file(CHMOD ${qz_signing_key} FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
    message(STATUS "Made a signing key pair for this build in ${qz_key_dir}")
  endif()
else()
  set(qz_key_dir ${CMAKE_BINARY_DIR}/signing)
  file(MAKE_DIRECTORY ${qz_key_dir})
  set(qz_signing_key "${QZ_SIGNING_KEY}")
endif()

if(QZ_PUBLISHER_KEY)
  set(QZ_PUBLISHER_KEY_FILE "${QZ_PUBLISHER_KEY}")
else()
  set(QZ_PUBLISHER_KEY_FILE ${qz_key_dir}/publisher.pub)
  execute_process(COMMAND ${QZ_OPENSSL_TOOL} pkey -in ${qz_signing_key} -pubout
                  OUTPUT_FILE ${QZ_PUBLISHER_KEY_FILE} RESULT_VARIABLE qz_rc ERROR_VARIABLE qz_err)
  if(NOT qz_rc EQUAL 0)
    message(FATAL_ERROR "cannot read the signing key ${qz_signing_key}: ${qz_err}")
  endif()
endif()
file(READ ${QZ_PUBLISHER_KEY_FILE} QZ_PUBLISHER_KEY_PEM)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QZ_PUBLISHER_KEY_FILE})
# The private key modules are signed with; empty when the deployment signs elsewhere.
set(QZ_MODULE_SIGNING_KEY "${qz_signing_key}")

# Test libraries, stand-ins for modules and test builds of the programs are signed with a
# key of the tests' own, made under the build tree, so that no fake ever carries the
# deployment's signature. The programs of a build with tests trust that key as well: ship
# from a build without them (-DQZ_TESTS=OFF).
set(QZ_TEST_SIGNING_KEY "")
set(QZ_TEST_PUBLIC_KEY_PEM "")
if(QZ_TESTS)
  set(QZ_TEST_SIGNING_KEY ${qz_key_dir}/test.key)
  if(NOT EXISTS ${QZ_TEST_SIGNING_KEY})
    file(MAKE_DIRECTORY ${qz_key_dir})
    execute_process(COMMAND ${QZ_OPENSSL_TOOL} genpkey -algorithm ED25519 -out ${QZ_TEST_SIGNING_KEY}
                    RESULT_VARIABLE qz_rc OUTPUT_QUIET ERROR_VARIABLE qz_err)
    if(NOT qz_rc EQUAL 0)
      message(FATAL_ERROR "cannot make the tests' signing key: ${qz_err}")
    endif()
    file(CHMOD ${QZ_TEST_SIGNING_KEY} FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  execute_process(COMMAND ${QZ_OPENSSL_TOOL} pkey -in ${QZ_TEST_SIGNING_KEY} -pubout
                  OUTPUT_VARIABLE QZ_TEST_PUBLIC_KEY_PEM RESULT_VARIABLE qz_rc ERROR_VARIABLE qz_err)
  if(NOT qz_rc EQUAL 0)
    message(FATAL_ERROR "cannot read the tests' signing key: ${qz_err}")
  endif()
  if(QZ_SIGNING_KEY OR QZ_PUBLISHER_KEY)
    message(STATUS "Tests are on: this build's programs also trust the tests' key; ship from a build with -DQZ_TESTS=OFF")
  endif()
endif()

# Every module and test library is built into this folder.
set(QZ_MODULE_DIR ${CMAKE_BINARY_DIR}/modules-out)

# qz_sign_after_link(TARGET [TEST]): TARGET is signed right after linking, with the build's
# key (nothing when the deployment signs elsewhere), or with the tests' key for TEST.
function(qz_sign_after_link target)
  cmake_parse_arguments(S "TEST" "" "" ${ARGN})
  set(key "${QZ_MODULE_SIGNING_KEY}")
  if(S_TEST)
    set(key "${QZ_TEST_SIGNING_KEY}")
  endif()
  if(key)
    add_dependencies(${target} qzsign)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${key})
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND $<TARGET_FILE:qzsign> sign ${key} $<TARGET_FILE:${target}>
      VERBATIM)
  endif()
endfunction()

# qz_module(TARGET [UNSIGNED] [TEST]): TARGET is a function module: a shared library without
# the "lib" prefix in the module folder (or OUTPUT_DIRECTORY), built so that unloading really
# unloads, and signed right after linking unless UNSIGNED (a TEST library with the tests'
# key).
function(qz_module target)
  cmake_parse_arguments(M "UNSIGNED;TEST" "OUTPUT_DIRECTORY" "" ${ARGN})
  if(NOT M_OUTPUT_DIRECTORY)
    set(M_OUTPUT_DIRECTORY ${QZ_MODULE_DIR})
  endif()
  set_target_properties(${target} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${M_OUTPUT_DIRECTORY}
                        C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden)
  # GCC marks some C++ statics "unique", which keeps a library in memory after dlclose;
  # Clang never does.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-gnu-unique>)
  endif()
  if(M_TEST AND NOT M_UNSIGNED)
    qz_sign_after_link(${target} TEST)
  elseif(NOT M_UNSIGNED)
    qz_sign_after_link(${target})
  endif()
endfunction()
