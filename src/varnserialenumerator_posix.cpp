/*
 * On POSIX, getPorts() prints a critical message and returns an empty list.
 */
#include "varnserialenumerator.h"

QList<VarnPortInfo> VarnSerialEnumerator::getPorts()
{
    qCritical("Enumeration for POSIX systems is not implemented yet.");
    return {};
}
