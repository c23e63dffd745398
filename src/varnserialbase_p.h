// What a VarnSerialBase holds besides the members its interface declares.
// Kept behind a pointer so that what is added here leaves the class's size,
// and so every backend's layout, as it is.
#ifndef VARNPORT_VARNSERIALBASE_P_H
#define VARNPORT_VARNSERIALBASE_P_H

#include <QtCore/QtGlobal>

class VarnSerialBasePrivate
{
public:
    // Whether the next open() takes the device alone.
    bool exclusive = true;
    // The stored read-ahead bound, read by an event path on any thread.
    qint64 readBufferLimit = 0;
};

#endif
