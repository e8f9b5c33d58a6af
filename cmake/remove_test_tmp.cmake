# Removes the tests' temporary directory after a run and names what was
# still in it: something a test that died, or forgot, left behind.
file(GLOB left LIST_DIRECTORIES true "${DIR}/*")
foreach(entry IN LISTS left)
  message(STATUS "left by a test: ${entry}")
endforeach()
file(REMOVE_RECURSE "${DIR}")
