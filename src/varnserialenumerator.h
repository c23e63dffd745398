#ifndef VARNSERIALENUMERATOR_H
#define VARNSERIALENUMERATOR_H

#include "varnport_global.h"

#include <QtCore/QList>
#include <QtCore/QString>

#if defined(VARNPORT_WINDOWS_BUILD)
#  include <windows.h>
#  include <setupapi.h>

// Device-interface class of serial (COM) ports.
extern VARNPORT_EXPORT const GUID GUID_CLASS_COMPORT;
#endif

// One enumerated port.
struct VarnPortInfo
{
    QString portName;
    QString physName;
    QString friendName;
    QString enumName;
};

// Lists the serial ports of the machine. Keeps no state.
class VARNPORT_EXPORT VarnSerialEnumerator
{
public:
    VarnSerialEnumerator() = delete;

    static QList<VarnPortInfo> getPorts();

#if defined(VARNPORT_WINDOWS_BUILD)
private:
    static QString getRegKeyValue(HKEY key, LPCWSTR property);
    static QString getDeviceProperty(HDEVINFO devInfo, PSP_DEVINFO_DATA devData, DWORD property);
    static void setupAPIScan(QList<VarnPortInfo> &infoList);
#endif
};

#endif
