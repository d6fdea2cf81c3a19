# quarn_add_qt_layer(<target> SOURCES <files...> [QT <Qt5 components...>] [LIBS <libs...>])
# One small platform layer of the desktop program as a static library; its folder's parent
# is the include root, so callers include "<layer>/<Header>.h".
include_guard(GLOBAL)

function(quarn_add_qt_layer target)
    cmake_parse_arguments(L "" "" "SOURCES;QT;LIBS" ${ARGN})
    add_library(${target} STATIC ${L_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
    target_link_libraries(${target} PUBLIC quarn_common_cfg ${L_LIBS})
    if(L_QT)
        find_package(Qt5 REQUIRED COMPONENTS ${L_QT})
        list(TRANSFORM L_QT PREPEND Qt5:: OUTPUT_VARIABLE _qt_targets)
        target_link_libraries(${target} PUBLIC ${_qt_targets})
        set_target_properties(${target} PROPERTIES AUTOMOC ON)
        target_compile_definitions(${target} PRIVATE QT_NO_CAST_FROM_ASCII QT_NO_NARROWING_CONVERSIONS_IN_CONNECT)
    endif()
endfunction()
