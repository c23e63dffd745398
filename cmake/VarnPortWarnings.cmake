# Warning and sanitizer flags shared by every target of the tree.
add_compile_options(-Wall -Wextra)
if(VARNPORT_WERROR)
    add_compile_options(-Werror)
endif()

if(NOT VARNPORT_SANITIZE STREQUAL "")
    add_compile_options(-fsanitize=${VARNPORT_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${VARNPORT_SANITIZE})
endif()
