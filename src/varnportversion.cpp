/*
 * Returns the version string fixed when the library was compiled.
 */
#include "varnportversion.h"

const char *varnportVersion() noexcept
{
    return VARNPORT_VERSION_STR;
}
