#ifndef VARNSERIALENUMERATOR_H
#define VARNSERIALENUMERATOR_H

#include "varnport_global.h"

#include <QtCore/QList>
#include <QtCore/QString>

/*!
 * \file varnserialenumerator.h
 * VarnSerialEnumerator, which lists the machine's serial ports, and
 * VarnPortInfo, the record of one port.
 */

#if defined(VARNPORT_WINDOWS_BUILD)
#  include <windows.h>
#  include <setupapi.h>

//! Device-interface class of serial (COM) ports, the class the scan lists.
extern VARNPORT_EXPORT const GUID GUID_CLASS_COMPORT;
#endif

/*!
 * One enumerated port; a field that could not be read is a null string (on
 * Linux an empty one), a number that is not known is 0.
 */
struct VarnPortInfo
{
    QString portName;   //!< the name to open: "COM1", "/dev/ttyUSB0"
    QString physName;   //!< Windows: the physical device object name; Linux: the sysfs device path
    QString friendName; //!< the name to show to users
    QString enumName;   //!< the bus that reported the device: "USB", "ACPI"; "usb", "pnp"
    quint16 vendorId = 0;  //!< USB vendor ID
    quint16 productId = 0; //!< USB product ID
    QString serialNumber;  //!< USB serial number
    QString manufacturer;  //!< Windows: the driver's manufacturer; Linux: the USB manufacturer string
    QString description;   //!< Windows: the device description; Linux: the USB product string
};

#if defined(VARNPORT_WINDOWS_BUILD)
//! What a Windows device instance ID says about a USB device.
struct VarnUsbIdentity
{
    quint16 vendorId = 0;  //!< the VID_ number; 0 when there is none
    quint16 productId = 0; //!< the PID_ number; 0 when there is none
    QString serialNumber;  //!< the serial-number level; empty for a generated one
};
#endif

/*!
 * Lists the serial ports of the machine. It keeps no state and touches no
 * port, so it may be called at any time from any thread.
 */
class VARNPORT_EXPORT VarnSerialEnumerator
{
public:
    //! Not made: every call is static.
    VarnSerialEnumerator() = delete;

    //! Windows: the present COM-port devices, in SetupAPI order; failures are
    //! printed and shorten the list or leave a field null. Linux: the ports
    //! that sysfs (VARNPORT_SYSFS_ROOT, else /sys) shows and whose node is in
    //! the device root (VARNPORT_DEV_ROOT, else /dev), sorted by portName with
    //! numbers in their numeric order; ptys and consoles are left out.
    static QList<VarnPortInfo> getPorts();

#if defined(VARNPORT_WINDOWS_BUILD)
    //! The vendor, product and serial number in a device instance ID such as
    //! "USB\VID_0403&PID_6001\A600ABCD" or FTDI's
    //! "FTDIBUS\VID_0403+PID_6001+A600ABCDA\0000" (its channel letter is not
    //! part of the serial number). A generated instance ("6&1a2b3c&0&2") has
    //! no serial number; text without VID_ and PID_ gives zeros.
    static VarnUsbIdentity usbIdentity(const QString &instanceId);

private:
    static QString getRegKeyValue(HKEY key, LPCWSTR property);
    static QString getDeviceProperty(HDEVINFO devInfo, PSP_DEVINFO_DATA devData, DWORD property);
    static void setupAPIScan(QList<VarnPortInfo> &infoList);
#endif
};

#endif
