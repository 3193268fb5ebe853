# Makes the Wine prefix the Windows tests run in, once (cmake -DPREFIX= -DWINE= -DWINESERVER= -P).
# The prefix counts only once its stamp is written, after wineboot and its helpers have finished;
# one cut short (a stopped run) is made again from scratch.
if(EXISTS "${PREFIX}/.tarnwick-ready")
  return()
endif()
file(REMOVE_RECURSE "${PREFIX}")
set(_env WINEPREFIX=${PREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${_env} ${WINE} wineboot -i RESULT_VARIABLE rc)
# wineboot returns before the registry is written out; the server ends once everything has.
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${_env} ${WINESERVER} -w)
if(NOT rc EQUAL 0 OR NOT EXISTS "${PREFIX}/system.reg")
  message(FATAL_ERROR "cannot make the Wine prefix ${PREFIX} (wineboot: ${rc})")
endif()
file(TOUCH "${PREFIX}/.tarnwick-ready")
