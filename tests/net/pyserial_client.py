#!/usr/bin/python3
"""pyserial's RFC 2217 client, driven by the network suites.

Usage: pyserial_client.py URL ACTION...

Opens URL with serial.serial_for_url() at 115200 8N1 without flow control,
then runs each ACTION in turn and prints one line for it: "ok" and what it
read, if anything, or "error" and pyserial's message. The actions:

  NAME=VALUE       set an attribute: baudrate, bytesize, parity, stopbits,
                   rtscts, xonxoff, dtr, rts, break_condition (True/False)
  reset_input_buffer, reset_output_buffer, send_break
  lines            print "ok cts dsr ri cd" as 0 or 1 each
  write=HEX        write the bytes
  read=N           read N bytes (up to 5 s) and print them in hex
  sleep=MS         wait

Prints "opened" once the port is open (or "error" and the reason, and
exits 1), then waits for a line on standard input before the actions, so the
suite can look at the device first. After the actions it prints "done" and
waits for another line before it closes the port.
"""

import sys
import time

import serial

VALUES = {
    'baudrate': int,
    'bytesize': int,
    'parity': str,
    'stopbits': float,
    'rtscts': lambda text: text == 'True',
    'xonxoff': lambda text: text == 'True',
    'dtr': lambda text: text == 'True',
    'rts': lambda text: text == 'True',
    'break_condition': lambda text: text == 'True',
}


def act(port, action):
    name, _, value = action.partition('=')
    if name in VALUES:
        parsed = VALUES[name](value)
        if name == 'stopbits' and parsed in (1.0, 2.0):
            parsed = int(parsed)
        setattr(port, name, parsed)
        return ''
    if name in ('reset_input_buffer', 'reset_output_buffer', 'send_break'):
        getattr(port, name)()
        return ''
    if name == 'lines':
        return ' '.join(str(int(bool(level))) for level in (port.cts, port.dsr, port.ri, port.cd))
    if name == 'write':
        port.write(bytes.fromhex(value))
        port.flush()
        return ''
    if name == 'read':
        return port.read(int(value)).hex()
    if name == 'sleep':
        time.sleep(int(value) / 1000)
        return ''
    raise ValueError('no action named %s' % name)


def main():
    try:
        port = serial.serial_for_url(sys.argv[1], baudrate=115200, timeout=5)
    except (serial.SerialException, ValueError) as error:
        print('error', error, flush=True)
        return 1
    print('opened', flush=True)
    sys.stdin.readline()
    for action in sys.argv[2:]:
        try:
            print(('ok ' + act(port, action)).strip(), flush=True)
        except (serial.SerialException, ValueError) as error:
            print('error', error, flush=True)
    print('done', flush=True)
    sys.stdin.readline()
    port.close()
    return 0


if __name__ == '__main__':
    sys.exit(main())
