// The qualified include form, <varnport/...>, as a project that keeps the
// library's headers apart from its own writes it.

#include "consumer_qualified.h"

#include <varnport/varnportversion.h>
#include <varnport/varnserialport.h>

#include <cstdio>
#include <cstring>

#if VARNPORT_VERSION < VARNPORT_VERSION_CHECK(1, 0, 0)
#  error "this consumer needs varnport 1.0.0 or later"
#endif

bool libraryMatchesHeaders()
{
    std::printf("consumer built against varnport %s, runs with %s\n", VARNPORT_VERSION_STR,
                varnportVersion());
    return std::strcmp(varnportVersion(), VARNPORT_VERSION_STR) == 0;
}
