set(CLI_REBUILD_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/rebuild_command.cpp
)
