# The warning flags of every target, the program's, the tools' and the
# tests' alike (and of the files moc writes for them). Included once, from
# the top-level CMakeLists.txt, before any target is made.
#
# Beyond -Wall -Wextra, each flag here is kept because it names a fault
# this code can make:
#   -Wshadow               a local or parameter that hides a member or an
#                          outer variable (a test's `window` that is not the
#                          fixture's, a lambda's `info` inside a macro's)
#   -Wnon-virtual-dtor     a class with virtual functions deleted through its
#                          base (the ports and their test doubles)
#   -Woverloaded-virtual   a derived function that hides, not overrides, one
#                          of its base
#   -Wsuggest-override     an override that silently stops being one when the
#                          base's signature changes
#   -Wimplicit-fallthrough a switch case that runs into the next one without
#                          saying so ([[fallthrough]])
#   -Wduplicated-cond, -Wduplicated-branches, -Wlogical-op
#                          copy-and-paste slips in if/else chains and in
#                          conditions (GCC only)
#   -Wformat=2             printf-style formats that do not match their
#                          arguments, or come from a variable
#   -Wcast-qual            a cast that drops const
#   -Wundef                #if on a macro nobody defined
# Left out on purpose: -Wnull-dereference (GCC 12 reports it inside inlined
# libstdc++ and Qt code on pointers that cannot be null, and its findings
# change with the optimisation level), -Wsign-conversion and -Wuseless-cast
# (Qt's sizes are signed; what they report here are style, not faults), and
# Qt's QT_NO_CAST_FROM_ASCII (every Portuguese text would need a wrapper
# for no fault found).
#
# ZELTO_WARNINGS_AS_ERRORS turns every warning into an error; it is ON by
# default when the environment variable CI is set (continuous integration)
# and OFF otherwise:
#   cmake -B build -DZELTO_WARNINGS_AS_ERRORS=ON
set(_zelto_warnings_default OFF)
if(DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "")
  set(_zelto_warnings_default ON)
endif()
option(ZELTO_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" ${_zelto_warnings_default})

set(ZELTO_WARNING_FLAGS
  -Wall -Wextra
  -Wshadow
  -Wnon-virtual-dtor
  -Woverloaded-virtual
  -Wsuggest-override
  -Wimplicit-fallthrough
  -Wformat=2
  -Wcast-qual
  -Wundef)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND ZELTO_WARNING_FLAGS -Wduplicated-cond -Wduplicated-branches -Wlogical-op)
endif()
add_compile_options(${ZELTO_WARNING_FLAGS})

# Narrowing in a signal-slot connection (a qint64 signal into an int slot)
# is a compile error, as it would be in a plain call.
add_compile_definitions(QT_NO_NARROWING_CONVERSIONS_IN_CONNECT)

set(CMAKE_COMPILE_WARNING_AS_ERROR ${ZELTO_WARNINGS_AS_ERRORS})
