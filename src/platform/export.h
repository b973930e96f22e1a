// Symbol visibility for libtqbsvc.so.
//
// Everything is compiled with -fvisibility=hidden; a class or function that a
// host tool reaches through the shared library is marked TQB_API. Marking is
// harmless in the static layers that tests and tqb link directly.
#pragma once

#define TQB_API __attribute__((visibility("default")))
