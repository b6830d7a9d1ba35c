# Puts the page together: SRC/index.html with SRC/style.css in place of /*STYLE*/ and
# the scripts (messages.js, the core's module CORE, map.js, app.js) in place of
# /*SCRIPT*/, written to OUT.  A script must not hold "</script" (it would end the element).
#   cmake -DSRC=web/src -DCORE=optmix_core.js -DOUT=optmix.html -P web/inline.cmake
file(READ ${SRC}/index.html page)
file(READ ${SRC}/style.css style)
set(script "")
foreach(part ${SRC}/messages.js ${CORE} ${SRC}/map.js ${SRC}/app.js)
  file(READ ${part} text)
  string(FIND "${text}" "</script" bad)
  if(NOT bad EQUAL -1)
    message(FATAL_ERROR "${part} holds \"</script\"")
  endif()
  string(APPEND script "${text}\n")
endforeach()
foreach(holder /*STYLE*/ /*SCRIPT*/)
  string(FIND "${page}" "${holder}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "index.html lacks ${holder}")
  endif()
endforeach()
string(REPLACE "/*STYLE*/" "${style}" page "${page}")
string(REPLACE "/*SCRIPT*/" "${script}" page "${page}")
file(WRITE ${OUT} "${page}")
