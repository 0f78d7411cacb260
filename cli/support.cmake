# Reusable pieces of the tambril command-line tool that do not depend on the
# engine: CSV reading/writing and the terminal progress bar.
add_library(tambril_cli_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/csv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/csv.h
  ${CMAKE_CURRENT_LIST_DIR}/progress.cpp
  ${CMAKE_CURRENT_LIST_DIR}/progress.h)
# Headers are included as "cli/csv.h", relative to the repository root.
target_include_directories(tambril_cli_support PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_compile_features(tambril_cli_support PUBLIC cxx_std_20)
