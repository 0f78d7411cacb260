set(RAVLIN_VERIFY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/beside.cpp
  ${CMAKE_CURRENT_LIST_DIR}/verify.cpp
  ${CMAKE_CURRENT_LIST_DIR}/verify_report.cpp
)
