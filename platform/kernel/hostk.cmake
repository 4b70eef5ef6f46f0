# The kernel module's source built for user space on the host stand-in
# kernel, as an object library: hostk_module(<name> <compile/link flags>...).
# Consumers link it and include "hostk.h" and "include/uapi/xt_scs.h".
set(HOSTK_DIR ${CMAKE_CURRENT_LIST_DIR})
set(HOSTK_KMOD_DIR ${CMAKE_CURRENT_LIST_DIR}/../../kmod)

function(hostk_module name)
  add_library(${name} OBJECT
    ${HOSTK_KMOD_DIR}/xt_scs.c ${HOSTK_DIR}/src/hostk.c)
  # Only the module sees the stand-in <linux/...> headers.
  target_include_directories(${name} PRIVATE ${HOSTK_DIR}/include)
  target_include_directories(${name} INTERFACE
    ${HOSTK_DIR}/include/hostk ${HOSTK_KMOD_DIR})
  target_compile_definitions(${name} PRIVATE
    __KERNEL__ TARVO_PLATFORM_BLOG KBUILD_MODNAME="tarvo")
  target_compile_options(${name} PRIVATE -Wno-unused-parameter ${ARGN})
  find_package(Threads REQUIRED)
  target_link_libraries(${name} INTERFACE Threads::Threads ${ARGN})
endfunction()
