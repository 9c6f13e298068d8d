// The pages of the program's and its shared libraries' own files that a
// start mapped in: the code and read-only data that only start-up ran or
// read (initialisers, migrations, the first sweeps), about two thirds of
// an idle host's resident memory. Released once the host is up, they no
// longer count in its memory; what it runs afterwards maps back in from
// the page cache on first touch, as it did at start.
//
// Only read-only segments are released, and of those only the ones whose
// mapping holds no page of its own (a copy-on-write page, such as one a
// debugger wrote into): their pages read back the same from the file.
// Writable and relocated segments are never touched. The look at the
// objects and the release happen inside one iteration of the loader's own
// list (dl_iterate_phdr), which holds off dlclose: a library another
// thread closes meanwhile is either still mapped and released, or already
// gone from the list and not looked at, never a range released after it
// went to something else.
//
// Thread safety: any thread; the others may run in the code released and
// load or close libraries meanwhile.
#pragma once

#include <cstddef>

namespace ax {

struct ReleasedPages {
  std::size_t segments = 0;  // segments released
  std::size_t bytes = 0;     // resident bytes they held
};

// Releases the clean read-only segments of every object loaded (the
// program and the shared libraries, the kernel's own vDSO never).
ReleasedPages release_start_up_pages();

}  // namespace ax
