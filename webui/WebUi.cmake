# The web UI as Qt resources: every file of webui/src and webui/child-src under the
# prefixes ":/src/" and ":/child-src/", plus the script libraries that scripts/vendor.js
# copies out of node_modules at build time (their own folder js/lib/ in each tree).
#
# quarn_webui_resources(<target>): makes the object library <target> holding the resources.
# Link its objects ($<TARGET_OBJECTS:<target>>) into the program: the resources register
# themselves by a static initializer, which a static library's archive would drop.
function(quarn_webui_resources target)
    set(_webui ${PROJECT_SOURCE_DIR}/webui)
    set(_gen ${CMAKE_CURRENT_BINARY_DIR}/webui)
    find_program(QUARN_NODE node REQUIRED)

    execute_process(COMMAND ${QUARN_NODE} ${_webui}/scripts/vendor.js --list
        OUTPUT_VARIABLE _list RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "webui/scripts/vendor.js --list failed")
    endif()
    string(REPLACE "\n" ";" _vendored "${_list}")

    set(_entries "")
    set(_outputs "")
    foreach(_rel IN LISTS _vendored)
        list(APPEND _outputs ${_gen}/${_rel})
        string(APPEND _entries "        <file alias=\"${_rel}\">${_gen}/${_rel}</file>\n")
    endforeach()

    file(GLOB_RECURSE _files CONFIGURE_DEPENDS RELATIVE ${_webui}
        ${_webui}/src/* ${_webui}/child-src/*)
    list(SORT _files)
    foreach(_rel IN LISTS _files)
        if(_rel MATCHES "(^|/)js/lib/")
            message(FATAL_ERROR "webui/${_rel}: js/lib/ is filled by scripts/vendor.js")
        endif()
        string(APPEND _entries "        <file alias=\"${_rel}\">${_webui}/${_rel}</file>\n")
    endforeach()

    add_custom_command(OUTPUT ${_outputs}
        COMMAND ${QUARN_NODE} ${_webui}/scripts/vendor.js ${_gen}
        DEPENDS ${_webui}/scripts/vendor.js ${_webui}/package-lock.json
        COMMENT "Vendoring the web UI's script libraries"
        VERBATIM)

    set(_qrc ${_gen}/webui.qrc)
    file(CONFIGURE OUTPUT ${_qrc} CONTENT "<RCC>\n    <qresource prefix=\"/\">\n${_entries}    </qresource>\n</RCC>\n" @ONLY)
    qt5_add_resources(_rcc ${_qrc} OPTIONS -name webui)
    add_library(${target} OBJECT ${_rcc})
    target_link_libraries(${target} PRIVATE Qt5::Core)
endfunction()
