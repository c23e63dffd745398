#ifndef VARNSERIALENUMERATOR_H
#define VARNSERIALENUMERATOR_H

#include "varnport_global.h"

#include <QtCore/QList>
#include <QtCore/QString>

#if defined(VARNPORT_WINDOWS_BUILD)
#  include <windows.h>
#  include <setupapi.h>

//! Device-interface class of serial (COM) ports, the class the scan lists.
extern VARNPORT_EXPORT const GUID GUID_CLASS_COMPORT;
#endif

//! One enumerated port; a field that could not be read is a null string.
struct VarnPortInfo
{
    QString portName;   //!< the name to open, such as "COM1"
    QString physName;   //!< the physical device object name
    QString friendName; //!< the name to show to users
    QString enumName;   //!< the bus driver that reported the device
};

/*!
 * Lists the serial ports of the machine. It keeps no state and touches no
 * port, so it may be called at any time from any thread.
 */
class VARNPORT_EXPORT VarnSerialEnumerator
{
public:
    VarnSerialEnumerator() = delete;

    //! Windows: the present COM-port devices, in SetupAPI order; failures are
    //! printed and shorten the list or leave a field null. POSIX: an empty
    //! list, with a qCritical() saying enumeration is not implemented.
    static QList<VarnPortInfo> getPorts();

#if defined(VARNPORT_WINDOWS_BUILD)
private:
    static QString getRegKeyValue(HKEY key, LPCWSTR property);
    static QString getDeviceProperty(HDEVINFO devInfo, PSP_DEVINFO_DATA devData, DWORD property);
    static void setupAPIScan(QList<VarnPortInfo> &infoList);
#endif
};

#endif
