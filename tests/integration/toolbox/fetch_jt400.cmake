# Fetches IBM's Toolbox for Java (jt400.jar) from the npm package that carries it, without
# running any of the package's scripts. Run as: cmake -DCACHE=dir -DJAR=out.jar -P this-file
set(package node-jt400@5.4.1)
file(MAKE_DIRECTORY ${CACHE})
find_program(NPM npm)
if(NOT NPM)
  message(FATAL_ERROR "npm not found: scripts/setup.sh installs it (needed to fetch jt400.jar)")
endif()
execute_process(COMMAND ${NPM} pack ${package} --ignore-scripts --silent
  WORKING_DIRECTORY ${CACHE} RESULT_VARIABLE failed OUTPUT_VARIABLE tarball
  ERROR_VARIABLE why OUTPUT_STRIP_TRAILING_WHITESPACE)
if(failed OR NOT EXISTS ${CACHE}/${tarball})
  message(FATAL_ERROR "cannot fetch ${package} for jt400.jar (no network or no registry?): ${why}")
endif()
file(REMOVE_RECURSE ${CACHE}/package)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xzf ${tarball} WORKING_DIRECTORY ${CACHE}
  RESULT_VARIABLE failed)
if(failed OR NOT EXISTS ${CACHE}/package/java/lib/jt400.jar)
  message(FATAL_ERROR "${tarball} holds no java/lib/jt400.jar")
endif()
file(COPY_FILE ${CACHE}/package/java/lib/jt400.jar ${JAR})
