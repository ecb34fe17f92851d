# date_stamp.cmake -- writes today's date to STAMP when it differs, so that the build date
# recompiles once a day.
string(TIMESTAMP today "%Y-%m-%d")
set(old "")
if(EXISTS "${STAMP}")
  file(READ "${STAMP}" old)
endif()
if(NOT old STREQUAL today)
  file(WRITE "${STAMP}" "${today}")
endif()
