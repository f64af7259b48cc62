#include "Modules.h"

#include "libJPEG_IO.h"

namespace bench {

BenchModules::BenchModules() {
    // Order: the Intel JPEG stand-in, libjpeg-turbo, the 2D graphics stack, the Kestrel
    // registrations. A library that is missing makes only its own path fail.
    libJPEG_IO::ModuleStart();
}

BenchModules::~BenchModules() {
    libJPEG_IO::ModuleEnd();
}

} // namespace bench
