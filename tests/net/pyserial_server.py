#!/usr/bin/python3
"""A COM-PORT server made from pyserial's PortManager, for the network suites.

Usage: pyserial_server.py DEVICE PORT RECORD

Listens on 127.0.0.1:PORT, serves one connection at a time on DEVICE and
appends every setting the server applies to the device to RECORD, one
"name value" line each, so a suite can see what reached a pseudo-terminal
that cannot show it. Prints "listening" once the socket is bound.

A pseudo-terminal keeps neither data bits nor even parity, and glibc's
tcsetattr() then fails with EINVAL, which would end PortManager too: that
failure is let pass here, the record keeping what was asked.

A pseudo-terminal has no modem lines: their ioctls fail with ENOTTY, which
would end PortManager. Here DTR and RTS are only recorded, and CTS, DSR, RI
and CD are read from the file RECORD.lines, which holds the names of the
lines that are on ("cts dsr"); the suite writes it to make them change.
"""

import errno
import select
import socket
import sys
import termios

import serial
import serial.rfc2217


class RecordingSerial(serial.Serial):
    """Writes each setting PortManager applies to the record before the device gets it."""

    recorded = ('baudrate', 'bytesize', 'parity', 'stopbits', 'rtscts', 'xonxoff', 'dtr', 'rts',
                'break_condition')

    def __init__(self, record, *args, **kwargs):
        self._record = record
        super().__init__(*args, **kwargs)

    def _reconfigure_port(self, *args, **kwargs):
        try:
            super()._reconfigure_port(*args, **kwargs)
        except termios.error as error:
            if error.args[0] != errno.EINVAL:
                raise

    def _update_dtr_state(self):
        pass

    def _update_rts_state(self):
        pass

    def _line(self, name):
        try:
            with open(self._record.name + '.lines') as lines:
                return name in lines.read().split()
        except OSError:
            return False

    @property
    def cts(self):
        return self._line('cts')

    @property
    def dsr(self):
        return self._line('dsr')

    @property
    def ri(self):
        return self._line('ri')

    @property
    def cd(self):
        return self._line('cd')

    def __setattr__(self, name, value):
        if name in RecordingSerial.recorded and getattr(self, '_record', None):
            self._record.write('%s %s\n' % (name, value))
            self._record.flush()
        super().__setattr__(name, value)


class Connection:
    """What PortManager writes its answers to: the accepted socket."""

    def __init__(self, sock):
        self.sock = sock

    def write(self, data):
        self.sock.sendall(data)


def serve(device, port, record):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('127.0.0.1', port))
    listener.listen(1)
    print('listening', flush=True)
    while True:
        connection, _ = listener.accept()
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        line = RecordingSerial(record, device, 9600, timeout=0)
        manager = serial.rfc2217.PortManager(line, Connection(connection))
        try:
            while True:
                ready, _, _ = select.select([connection, line.fd], [], [], 0.2)
                manager.check_modem_lines()
                if connection in ready:
                    data = connection.recv(65536)
                    if not data:
                        break
                    line.write(b''.join(manager.filter(data)))
                if line.fd in ready:
                    data = line.read(65536)
                    if data:
                        connection.sendall(b''.join(manager.escape(data)))
        except (OSError, serial.SerialException) as error:
            print('connection ended: %s' % error, flush=True)
        finally:
            connection.close()
            line.close()


if __name__ == '__main__':
    with open(sys.argv[3], 'a') as log:
        serve(sys.argv[1], int(sys.argv[2]), log)
