# cmake -DIN=header -DOUT=staged -P tqb_stage_header.cmake
# Copies a public header with its quoted includes in the installed form:
# every quoted include not already below tqbsvc/ is moved below it. Angle
# includes (the C++ and system headers) are left alone.
file(READ ${IN} text)
string(REGEX REPLACE "(#[ \t]*include[ \t]+\")(tqbsvc/)?" "\\1tqbsvc/" text "${text}")
file(WRITE ${OUT} "${text}")
