# Settings shared by every target of the project, and small helpers.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

add_library(quarn_common_cfg INTERFACE)
target_compile_options(quarn_common_cfg INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-align
    $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>)
if(QUARN_WERROR)
    target_compile_options(quarn_common_cfg INTERFACE -Werror)
endif()
target_link_libraries(quarn_common_cfg INTERFACE Threads::Threads)

if(QUARN_SANITIZE STREQUAL "address")
    set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        # A double from outside (a page's number, a parsed size) cast to an integer it
        # does not fit is undefined; g++'s "undefined" group leaves this check out.
        list(APPEND _san -fsanitize=float-cast-overflow -fno-sanitize-recover=float-cast-overflow)
        # The vptr check probes memory through a pipe and reports a false fault when the
        # tests run out of descriptors on purpose; the g++ build keeps the check.
        list(APPEND _san -fno-sanitize=vptr)
    endif()
elseif(QUARN_SANITIZE STREQUAL "thread")
    set(_san -fsanitize=thread -fno-omit-frame-pointer)
    # Boost.Asio uses std::atomic_thread_fence, which g++ warns TSan does not model.
    add_compile_options(-Wno-tsan)
endif()
if(_san)
    add_compile_options(${_san})
    add_link_options(${_san})
endif()

# Adds every direct sub-folder of DIR that has a CMakeLists.txt, in name order.
function(quarn_add_subdirectories dir)
    file(GLOB _children LIST_DIRECTORIES true "${dir}/*")
    list(SORT _children)
    foreach(_child IN LISTS _children)
        if(IS_DIRECTORY "${_child}" AND EXISTS "${_child}/CMakeLists.txt")
            add_subdirectory("${_child}")
        endif()
    endforeach()
endfunction()

# Engine part libraries (clients, transfers, API) are OBJECT libraries that link
# tamsken_core; they register here and the engine archive takes all their objects.
function(quarn_register_engine_part target)
    set_property(GLOBAL APPEND PROPERTY QUARN_ENGINE_PARTS ${target})
endfunction()
