# The library as the Windows x64 DLL that hosts load: the platform calls are
# the system's (kernel32, user32, oleaut32, setupapi, winmm, bthprops), the FTDI driver
# is loaded at run time, and the C++ runtime is linked in so that the DLL
# needs nothing beside the system's own DLLs.
if(QX_SANITIZE)
  message(FATAL_ERROR "the Windows build has no sanitizer flavours")
endif()

add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE)

# The radio hub (radio/) stands on the runtime layer (platform/winrt*.h),
# which is built against the bench only: the Windows library leaves both out,
# and its radio discovery is core/no_radio_discovery.cpp in place of
# core/radio_discovery.cpp. The classic Bluetooth calls (platform/bluetooth.h)
# are the system's.
file(GLOB_RECURSE QX_LIB_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/core/*.cpp
  ${CMAKE_SOURCE_DIR}/link/*.cpp
  ${CMAKE_SOURCE_DIR}/wired/*.cpp
  ${CMAKE_SOURCE_DIR}/ble/*.cpp
  ${CMAKE_SOURCE_DIR}/platform/windows/*.cpp)
list(FILTER QX_LIB_SOURCES EXCLUDE REGEX "/core/radio_discovery\\.cpp$")
add_library(qxcomm_objects OBJECT ${QX_LIB_SOURCES})
target_include_directories(qxcomm_objects PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_compile_definitions(qxcomm_objects PUBLIC QX_BUILDING_LIBRARY)
target_compile_options(qxcomm_objects PRIVATE -Werror)

set(QX_SYSTEM_LIBS oleaut32 setupapi winmm bthprops user32)
set(QX_STATIC_RUNTIME -static -static-libgcc -static-libstdc++)

add_library(qxcomm SHARED $<TARGET_OBJECTS:qxcomm_objects> ${CMAKE_SOURCE_DIR}/platform/windows/qxcomm.def)
set_target_properties(qxcomm PROPERTIES PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".lib")
target_link_libraries(qxcomm PRIVATE ${QX_SYSTEM_LIBS})
target_link_options(qxcomm PRIVATE ${QX_STATIC_RUNTIME})

# The library's classes for the Windows test programs that drive a link
# directly.
add_library(qxcomm_static STATIC $<TARGET_OBJECTS:qxcomm_objects>)
target_include_directories(qxcomm_static PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_compile_definitions(qxcomm_static PUBLIC QX_BUILDING_LIBRARY)
target_link_libraries(qxcomm_static PUBLIC ${QX_SYSTEM_LIBS})

# The Windows test programs run under Wine on this machine.
if(QX_BUILD_TESTS AND EXISTS ${CMAKE_SOURCE_DIR}/tests/windows/CMakeLists.txt)
  if(NOT CMAKE_HOST_WIN32)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine_run.sh)
  endif()
  enable_testing()
  add_subdirectory(tests/windows)
endif()
