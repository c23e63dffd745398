#!/usr/bin/python3
"""pyserial's RFC 2217 client for the network rows of scripts/bench.

Usage: pyserial_bench.py URL down|up|rtt AMOUNT

Opens URL, prints "ready", waits for a line on standard input, then moves
AMOUNT bytes from the device (down) or to it (up) and prints MiB/s, or makes
AMOUNT one-byte round trips through a device that echoes and prints the
median in microseconds.
"""

import statistics
import sys
import time

import serial


def main():
    url, what, amount = sys.argv[1], sys.argv[2], int(sys.argv[3])
    # ser2net leaves DTR and RTS on a pseudo-terminal unanswered, which
    # would fail the open.
    port = serial.serial_for_url(url + '?ign_set_control', baudrate=115200, timeout=10)
    print('ready', flush=True)
    sys.stdin.readline()
    if what == 'down':
        start = time.perf_counter()
        got = 0
        while got < amount:
            chunk = port.read(min(65536, amount - got))
            if not chunk:
                raise SystemExit('nothing for 10 s')
            got += len(chunk)
        print(amount / (1 << 20) / (time.perf_counter() - start), flush=True)
    elif what == 'up':
        data = bytes(ord('a') + i % 26 for i in range(amount))
        start = time.perf_counter()
        for at in range(0, amount, 4096):
            port.write(data[at:at + 4096])
        port.flush()
        # The suite's device times the arrival; this only says it is done.
        print(amount / (1 << 20) / (time.perf_counter() - start), flush=True)
    else:
        times = []
        for i in range(amount):
            start = time.perf_counter()
            port.write(bytes([ord('a') + i % 26]))
            if len(port.read(1)) != 1:
                raise SystemExit('no echo for 10 s')
            times.append((time.perf_counter() - start) * 1e6)
        print(statistics.median(times), flush=True)
    port.close()


if __name__ == '__main__':
    main()
