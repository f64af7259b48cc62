#include "Modules.h"

#include "IJL.h"
#include "ksJpegGraphic.h"
#include "libJPEG_IO.h"

#include "ProgramFolder.h"

namespace bench {

namespace {

// The folder that holds the bench's image-format plug-ins, beside the program. Found from
// the program's own path (no application object exists yet), never the current folder.
QString pluginFolder() {
    return QString::fromStdString(platform::ProgramFolder("plugins"));
}

} // namespace

BenchModules::BenchModules() {
    // Order: the Intel JPEG stand-in, libjpeg-turbo, the 2D graphics stack, the Kestrel
    // registrations. A library that is missing makes only its own path fail. gdk-pixbuf
    // and cairo need no start: they set themselves up on first use.
    IJL::ModuleStart();
    libJPEG_IO::ModuleStart();
    kestrel::KestrelModuleStart(pluginFolder());
}

BenchModules::~BenchModules() {
    kestrel::KestrelModuleEnd(pluginFolder());
    libJPEG_IO::ModuleEnd();
    IJL::ModuleEnd();
}

} // namespace bench
