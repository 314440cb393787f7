"""A serial terminal's view of the emulated board's UART, for the serial-port tests.

Usage: serial_reader.py PORT LINES [--reopen] [--fresh]
PORT is a device path (opened at 9600 8N1) or socket://HOST:PORT. Prints, in hex, the LINES whole
distance lines that follow the first line break received; with --reopen it first takes one whole
line, closes the port, opens it again and then takes LINES whole lines after the next line break.
With --fresh it first prints how many bytes a plain open of the device finds waiting (pyserial
itself discards them on opening; a terminal such as cat does not).
"""
import os
import sys

import serial

LINE_BYTES = 37
TIMEOUT_SECONDS = 10


def open_port(name):
    if name.startswith("socket://"):
        return serial.serial_for_url(name, timeout=TIMEOUT_SECONDS)
    return serial.Serial(name, baudrate=9600, bytesize=serial.EIGHTBITS, parity=serial.PARITY_NONE,
                         stopbits=serial.STOPBITS_ONE, timeout=TIMEOUT_SECONDS)


def whole_lines(port, count):
    """The `count` whole lines after the next CR LF (a line starts with its CR LF)."""
    seen = b""
    while b"\r\n" not in seen:
        chunk = port.read(1)
        if not chunk:
            sys.exit("no line break within %d s; got %r" % (TIMEOUT_SECONDS, seen))
        seen += chunk
    data = b"\r\n"
    while len(data) < count * LINE_BYTES:
        chunk = port.read(count * LINE_BYTES - len(data))
        if not chunk:
            sys.exit("the stream stopped after %d bytes" % len(data))
        data += chunk
    return data


def main():
    name, count = sys.argv[1], int(sys.argv[2])
    if "--fresh" in sys.argv[3:]:
        fd = os.open(name, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            waiting = len(os.read(fd, 65536))
        except BlockingIOError:
            waiting = 0
        os.close(fd)
        print(waiting)
    port = open_port(name)
    if "--reopen" in sys.argv[3:]:
        whole_lines(port, 1)
        port.close()
        port = open_port(name)
    print(whole_lines(port, count).hex())
    port.close()


if __name__ == "__main__":
    main()
