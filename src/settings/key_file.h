// Where the key file that names the settings root is looked for.
//
// Contract the settings module relies on:
//  - SettingsKeyFileCandidates gives the files to try, in order, each with
//    where it comes from:
//      1. "beside the executable": vorkel.key in the running executable's
//         directory (or the directory a test set), as it always was;
//      2. "TQB_KEY_FILE": the file that variable names, when it is set and
//         not empty; it then ends the list, so a variable that names a
//         missing file gives no root rather than some other file's;
//      3. "the user's configuration": $XDG_CONFIG_HOME/vorkel/vorkel.key
//         ($XDG_CONFIG_HOME defaults to $HOME/.config; a relative one is
//         ignored);
//      4. "installed with the library": the vorkel.key that `cmake --install`
//         puts under <prefix>/share/tqbsvc, found from the place of the
//         module that holds this code (libtqbsvc.so, or a program linking the
//         settings in statically), so hosts in a venv or in /usr/bin get the
//         settings of the prefix they took the library from.
//    The first file that exists is the one used, whatever it holds: a broken
//    file in an earlier place is reported, never passed over for a later one.
//  - Candidates whose directory cannot be told (no HOME, no module path) are
//    left out.
//  - Thread-safe; reads the environment at each call.
#pragma once

#include <string>
#include <vector>

struct SettingsKeyFile {
  std::string path;
  const char* origin;  // one of the names above, a static text
};

std::vector<SettingsKeyFile> SettingsKeyFileCandidates();

// ---- For tests ---------------------------------------------------------------

// Looks for "vorkel.key" in dir instead of the executable's directory; null
// goes back to the executable's directory.
void SettingsSetKeyFileDirForTesting(const char* dir);
// Takes path as the key file installed with the library (null: found from
// the module again, "": none).
void SettingsSetInstalledKeyFileForTesting(const char* path);
