# Precompiled headers: the Qt and standard headers most files include,
# compiled once for the whole build (the target zelto_pch) and used by every
# library, program and test (REUSE_FROM) instead of being parsed anew for
# each file.
#
# GCC uses a precompiled header only where every macro defined when it was
# made is defined alike (the file may define more): zelto_pch therefore has
# the definitions every target shares (Qt Core's, and the global ones) and
# the include folders of every Qt module, without their definitions.
# -Winvalid-pch says so when a target cannot use it.
#
# ZELTO_PCH=OFF builds without it: a file that compiles only because the
# precompiled header brought in what it forgot to include shows up there.
option(ZELTO_PCH "Precompile the Qt and standard headers" ON)

set(ZELTO_PCH_HEADERS
  <QByteArray> <QDebug> <QList> <QObject> <QPointer> <QString> <QStringList> <QTimer> <QWidget>
  <functional> <memory> <optional> <vector>)

# Every library and program defined under `dir`.
function(zelto_targets_under dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub ${_subdirs})
    zelto_targets_under(${_sub} _more)
    list(APPEND _targets ${_more})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

# Called once, after every target is defined.
function(zelto_precompile_headers)
  if(NOT ZELTO_PCH)
    return()
  endif()
  add_compile_options(-Winvalid-pch)
  add_library(zelto_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  set_target_properties(zelto_pch PROPERTIES POSITION_INDEPENDENT_CODE ON AUTOMOC OFF)
  target_link_libraries(zelto_pch PRIVATE Qt6::Core)
  foreach(_module Gui Widgets Network Sql Xml PrintSupport)
    target_include_directories(zelto_pch SYSTEM PRIVATE
      $<TARGET_PROPERTY:Qt6::${_module},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  target_precompile_headers(zelto_pch PRIVATE ${ZELTO_PCH_HEADERS})

  zelto_targets_under(${PROJECT_SOURCE_DIR} _targets)
  foreach(_target ${_targets})
    get_target_property(_type ${_target} TYPE)
    get_target_property(_links ${_target} LINK_LIBRARIES)
    # Only the targets built with Qt (directly or through a module of ours)
    # share zelto_pch's definitions and position-independent code; a shared
    # library or a tool of plain C libraries does not.
    if(_target STREQUAL zelto_pch OR NOT _type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$"
       OR NOT "${_links}" MATCHES "Qt6::|zelto_")
      continue()
    endif()
    target_precompile_headers(${_target} REUSE_FROM zelto_pch)
    target_compile_options(${_target} PRIVATE -Winvalid-pch)
  endforeach()
endfunction()
