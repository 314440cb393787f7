"""Many clients of the emulated board's TCP serial port at once, as a script opening sockets would.

Usage: tcp_clients.py PORT COUNT CONNECT_TIMEOUT
Connects COUNT clients to 127.0.0.1:PORT one right after the other, each given CONNECT_TIMEOUT
seconds, keeps them all open, then waits up to 10 s on each for its first byte. Prints
"connected N streaming S closed C silent Q": clients that got bytes, that were closed at once
without any, and that got neither.
"""
import socket
import sys

READ_TIMEOUT_SECONDS = 10


def main():
    port, count, connect_timeout = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    clients = []
    for _ in range(count):
        try:
            clients.append(socket.create_connection(("127.0.0.1", port), timeout=connect_timeout))
        except OSError:
            pass
    streaming = closed = silent = 0
    for client in clients:
        client.settimeout(READ_TIMEOUT_SECONDS)
        try:
            if client.recv(1):
                streaming += 1
            else:
                closed += 1
        except socket.timeout:
            silent += 1
        except ConnectionResetError:
            closed += 1
    print("connected %d streaming %d closed %d silent %d" % (len(clients), streaming, closed, silent))
    for client in clients:
        client.close()


if __name__ == "__main__":
    main()
