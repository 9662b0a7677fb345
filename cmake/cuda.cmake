# The CUDA backend. With QZ_WITH_CUDA on, every kernel module (one per op
# listed in src/ypu/cuda/entries.inc, from its family's .cu file) is compiled
# by nvcc into compute-capability 7.5 machine code with PTX beside it, and
# the objects go into the library with the static CUDA runtime, so the
# library needs only the driver at run time. With it off,
# the no-device stand-in (src/ypu/cuda/absent.cc) takes the backend's place.
# Either way the tests run the same kernel sources on the CPU through the
# GPU harness (tests/support/gpu_harness).
# The CUDA backend belongs to the Linux x86-64 build only.
# On a machine without a toolkit of its own, scripts/setup_cuda.sh unpacks
# NVIDIA's toolkit wheels under the cache root (as scripts/cache_root.sh
# finds it) and points cuda/current at them: looked in last, after any other.
if(NOT "$ENV{QZ_CACHE_DIR}" STREQUAL "")
  set(QZ_CACHE_ROOT "$ENV{QZ_CACHE_DIR}")
elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(QZ_CACHE_ROOT "$ENV{XDG_CACHE_HOME}/qz_norvo")
else()
  set(QZ_CACHE_ROOT "$ENV{HOME}/.cache/qz_norvo")
endif()
# A cached nvcc that is gone (a cache root cleared since) is looked for again.
if(QZ_NVCC AND NOT EXISTS "${QZ_NVCC}")
  unset(QZ_NVCC CACHE)
endif()
find_program(QZ_NVCC nvcc HINTS /usr/local/cuda/bin $ENV{CUDA_HOME}/bin
             PATHS ${QZ_CACHE_ROOT}/cuda/current/bin)
if(NOT (CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64"))
  set(QZ_WITH_CUDA_FOUND OFF)
  set(QZ_CUDA_WHY_NOT "it belongs to the Linux x86-64 build only, not ${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR}")
elseif(QZ_NVCC)
  set(QZ_WITH_CUDA_FOUND ON)
else()
  set(QZ_WITH_CUDA_FOUND OFF)
  set(QZ_CUDA_WHY_NOT "no nvcc found (on PATH, in /usr/local/cuda/bin, in $CUDA_HOME/bin or in ${QZ_CACHE_ROOT}/cuda/current/bin")
  if("$ENV{QZ_CUDA_FETCH}" STREQUAL "0")
    string(APPEND QZ_CUDA_WHY_NOT "; QZ_CUDA_FETCH=0 keeps scripts/setup_cuda.sh from fetching one)")
  else()
    string(APPEND QZ_CUDA_WHY_NOT "; scripts/setup.sh host fetches one)")
  endif()
endif()

# QZ_WITH_CUDA follows what is found, configure after configure, until the
# user sets it: a build folder configured while no nvcc was found (before the
# set-up fetched one, or with QZ_CUDA_FETCH=0) gets the backend once one is.
# QZ_WITH_CUDA_FOUND_LAST keeps the value this file last gave it, empty once
# the user has set it. The user's value is one given on the command line (-D
# gives the entry a help text of its own until the entry is declared again)
# or one that differs from the value this file gave (an edit in ccmake or in
# the cache file). A folder configured before QZ_WITH_CUDA_FOUND_LAST was kept
# holds this file's value, unless the command line gives one.
set(QZ_WITH_CUDA_HELP "Build the CUDA backend with nvcc")
get_property(QZ_WITH_CUDA_CACHED_HELP CACHE QZ_WITH_CUDA PROPERTY HELPSTRING)
if(NOT DEFINED CACHE{QZ_WITH_CUDA})
  set(QZ_WITH_CUDA_FOLLOWS ON)
elseif(NOT QZ_WITH_CUDA_CACHED_HELP STREQUAL QZ_WITH_CUDA_HELP)
  set(QZ_WITH_CUDA_FOLLOWS OFF)
elseif(DEFINED CACHE{QZ_WITH_CUDA_FOUND_LAST})
  string(COMPARE EQUAL "${QZ_WITH_CUDA}" "${QZ_WITH_CUDA_FOUND_LAST}" QZ_WITH_CUDA_FOLLOWS)
else()
  set(QZ_WITH_CUDA_FOLLOWS ON)
endif()
if(QZ_WITH_CUDA_FOLLOWS)
  set(QZ_WITH_CUDA ${QZ_WITH_CUDA_FOUND} CACHE BOOL "${QZ_WITH_CUDA_HELP}" FORCE)
  set(QZ_WITH_CUDA_FOUND_LAST ${QZ_WITH_CUDA_FOUND} CACHE INTERNAL "QZ_WITH_CUDA as found, empty once set")
else()
  set(QZ_WITH_CUDA "${QZ_WITH_CUDA}" CACHE BOOL "${QZ_WITH_CUDA_HELP}" FORCE)
  set(QZ_WITH_CUDA_FOUND_LAST "" CACHE INTERNAL "QZ_WITH_CUDA as found, empty once set")
  if(NOT QZ_WITH_CUDA)
    set(QZ_CUDA_WHY_NOT "QZ_WITH_CUDA is set OFF in this build folder (cmake -U QZ_WITH_CUDA lets it follow whether nvcc is found)")
  endif()
endif()

file(GLOB QZ_CUDA_MODULES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/ypu/cuda/*.cu)
set(QZ_CUDA_OBJECTS "")

# qz_target_cuda_objects(<target>): the modules' objects go into <target>.
# One target, qz_cuda_modules, owns their rules and every library that holds
# them waits for it: a rule listed by two independent targets is copied into
# each by the Makefile generators, and under -j both copies would write one
# object at once.
function(qz_target_cuda_objects target)
  if(QZ_WITH_CUDA)
    target_sources(${target} PRIVATE ${QZ_CUDA_OBJECTS})
    add_dependencies(${target} qz_cuda_modules)
  endif()
endfunction()

# Each says in one line whether the backend is built (scripts/run.sh shows
# that line of cmake's output).
if(NOT QZ_WITH_CUDA)
  message(STATUS "CUDA backend: not built: ${QZ_CUDA_WHY_NOT}")
  list(FILTER QZ_SOURCES EXCLUDE REGEX "/src/ypu/cuda/(device|backend|runtime_cudart)\\.cc$")
  return()
endif()

if(NOT QZ_NVCC)
  message(FATAL_ERROR "QZ_WITH_CUDA is on but nvcc was not found")
endif()
message(STATUS "CUDA backend: built, with ${QZ_NVCC}")
set(CUDAToolkit_ROOT "${QZ_NVCC}/../..")
# The toolkit's own ptxas: the cuda_fatbin test compiles the modules' PTX
# with it for the newer GPUs, to see their spills.
get_filename_component(QZ_NVCC_DIR ${QZ_NVCC} DIRECTORY)
find_program(QZ_PTXAS ptxas HINTS ${QZ_NVCC_DIR} NO_DEFAULT_PATH)
if(NOT QZ_PTXAS)
  message(FATAL_ERROR "QZ_WITH_CUDA is on but no ptxas was found beside ${QZ_NVCC}")
endif()
# CMake 3.25.0 and 3.25.1 mark CUDA::nvToolsExt deprecated, for a project
# that asks for 3.25, without checking that the target exists, and CUDA 13
# ships no nvToolsExt library: that configure would fail. The module is read
# as by a project asking for 3.24, which skips that step (the variable only
# tells modules what the project asked for; the policies stay).
set(QZ_MINIMUM_REQUIRED ${CMAKE_MINIMUM_REQUIRED_VERSION})
set(CMAKE_MINIMUM_REQUIRED_VERSION 3.24)
find_package(CUDAToolkit REQUIRED)
set(CMAKE_MINIMUM_REQUIRED_VERSION ${QZ_MINIMUM_REQUIRED})
list(FILTER QZ_SOURCES EXCLUDE REGEX "/src/ypu/cuda/absent\\.cc$")

# nvcc goes through ccache as the C++ compilers do (QZ_CCACHE).
set(QZ_NVCC_LAUNCHER "")
if(QZ_CCACHE AND QZ_CCACHE_PROGRAM)
  set(QZ_NVCC_LAUNCHER ${QZ_CCACHE_PROGRAM})
endif()

# No fused multiply-add contraction, exact division and square root: the
# kernels round as the host and CPU code that share their formulas do.
set(QZ_NVCC_FLAGS
  -std=c++20 -O3 -fmad=false -prec-div=true -prec-sqrt=true -ftz=false
  --default-stream legacy
  -gencode arch=compute_75,code=sm_75 -gencode arch=compute_75,code=compute_75
  -Xcompiler=-fPIC,-ffp-contract=off,-fvisibility=hidden
  -I${CMAKE_CURRENT_SOURCE_DIR}/src -I${CMAKE_CURRENT_SOURCE_DIR}/include)

# The GPU program holds one module per operation with a CUDA entry, plus the
# compatibility test's module. The family files hold the code; each op's
# module is its family file compiled with only that op kept (see kernel.h),
# so nvcc runs once per op, in parallel and through ccache.
set(QZ_CUDA_ENTRY_LIST ${CMAKE_CURRENT_SOURCE_DIR}/src/ypu/cuda/entries.inc)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QZ_CUDA_ENTRY_LIST})
file(STRINGS ${QZ_CUDA_ENTRY_LIST} entries REGEX "^QZ_YPU_CUDA_ENTRY\\(")
set(QZ_CUDA_OP_MODULES "")
foreach(entry ${entries})
  if(NOT entry MATCHES "^QZ_YPU_CUDA_ENTRY\\(([A-Z0-9_]+), *([a-z0-9_]+), *([a-z_]+)\\)")
    message(FATAL_ERROR "entries.inc: cannot read \"${entry}\"")
  endif()
  set(op ${CMAKE_MATCH_1})
  set(family ${CMAKE_CURRENT_SOURCE_DIR}/src/ypu/cuda/${CMAKE_MATCH_3}.cu)
  if(NOT EXISTS ${family})
    message(FATAL_ERROR "entries.inc: ${op} names a missing family file ${family}")
  endif()
  list(APPEND QZ_CUDA_OP_MODULES "${op}|${family}")
endforeach()
list(APPEND QZ_CUDA_OP_MODULES "|${CMAKE_CURRENT_SOURCE_DIR}/src/ypu/cuda/compatibility.cu")

foreach(module ${QZ_CUDA_OP_MODULES})
  string(REPLACE "|" ";" module ${module})
  list(GET module 0 op)
  list(GET module 1 source)
  get_filename_component(family ${source} NAME_WE)
  if(op)
    string(TOLOWER ${op} name)
    set(defines -DQZ_CUDA_ONE_OP=1 -DQZ_CUDA_OP_${op}=1)
  else()
    set(name ${family})
    set(defines "")
  endif()
  set(object ${CMAKE_CURRENT_BINARY_DIR}/cuda/${family}/${name}.o)
  get_filename_component(folder ${object} DIRECTORY)
  # The dependency file names the object as the rule runs it, from the build
  # folder: nvcc writes a name given by its path as it is, and a build
  # folder whose path holds a space would make it a name that no build tool
  # reads as the object's (every module compiled again on every build).
  file(RELATIVE_PATH rule ${CMAKE_CURRENT_BINARY_DIR} ${object})
  add_custom_command(
    OUTPUT ${object}
    # Ninja makes an output's folder; make does not.
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${QZ_NVCC_LAUNCHER} ${QZ_NVCC} ${QZ_NVCC_FLAGS} ${defines} -MD -MF ${object}.d -MT ${rule}
            -c ${source} -o ${object}
    # Two ops' modules may hold kernels and helpers of one name (each its
    # own): only the execute entries leave the object.
    COMMAND ${CMAKE_OBJCOPY} --wildcard --keep-global-symbol=qz_ypu_cuda_*
            --keep-global-symbol=_Z*qz_ypu_cuda_* ${object}
    DEPENDS ${source}
    DEPFILE ${object}.d
    COMMENT "nvcc ${family}.cu (${name})"
    VERBATIM)
  list(APPEND QZ_CUDA_OBJECTS ${object})
endforeach()
set_source_files_properties(${QZ_CUDA_OBJECTS} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
add_custom_target(qz_cuda_modules DEPENDS ${QZ_CUDA_OBJECTS})
