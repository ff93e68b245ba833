# One place for the compiler settings every target of the project shares:
# link kel_warnings and a target gets the project's warnings. CI builds with
# KEL_WERROR=ON so that a new warning fails the build instead of piling up.
option(KEL_WERROR "Treat compiler warnings as errors" OFF)

add_library(kel_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(kel_warnings INTERFACE
        -Wall -Wextra -Wshadow -Wpedantic -Wold-style-cast)
    if(KEL_WERROR)
        target_compile_options(kel_warnings INTERFACE -Werror)
    endif()
endif()
