#include "Modules.h"

#include "IJL.h"
#include "libJPEG_IO.h"

namespace bench {

BenchModules::BenchModules() {
    // Order: the Intel JPEG stand-in, libjpeg-turbo, the 2D graphics stack, the Kestrel
    // registrations. A library that is missing makes only its own path fail. gdk-pixbuf
    // and cairo need no start: they set themselves up on first use.
    IJL::ModuleStart();
    libJPEG_IO::ModuleStart();
}

BenchModules::~BenchModules() {
    libJPEG_IO::ModuleEnd();
    IJL::ModuleEnd();
}

} // namespace bench
