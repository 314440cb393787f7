"""Live figures of ranvale_emu for scripts/bench, each printed as key=value lines.

  bench_live.py roundtrip EMU N          mean round trip of N register reads over the GDB server
  bench_live.py serial EMU LINES         bytes per second through the TCP serial port, unpaced
  bench_live.py drift EMU PACE LINES PASS_SECONDS
                                         how far the last line's arrival strays from the first's
                                         plus its virtual time / PACE, held to the wall clock
  bench_live.py reverse EMU GDB ELF PASSES
                                         gdb-multiarch's reverse commands on the board, each as the
                                         user waits for it: reverse-continue over one pass,
                                         reverse-stepi after PASSES passes, reverse-next over the
                                         call that reads the chip's result
"""
import re
import socket
import subprocess
import sys
import tempfile
import time


def start(emu, args, marker):
    proc = subprocess.Popen([emu] + args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    for line in proc.stderr:
        m = re.search(marker + r"(\d+)", line)
        if m:
            return proc, int(m.group(1))
    proc.wait()
    sys.exit("bench_live: ranvale_emu named no port (exit status %d)" % proc.returncode)


def packet(body):
    return ("$%s#%02x" % (body, sum(body.encode()) & 0xFF)).encode()


def reply(sock, pending):
    while b"#" not in pending or len(pending) < pending.index(b"#") + 3:
        chunk = sock.recv(4096)
        if not chunk:
            sys.exit("bench_live: the GDB server closed the connection")
        pending += chunk
    end = pending.index(b"#") + 3
    return pending[:end], pending[end:]


def roundtrip(emu, count):
    proc, port = start(emu, ["--gdb", "0", "--gdb-wait", "--lines", "1"], r"GDB server on 127\.0\.0\.1:")
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    pending = b""
    sock.sendall(packet("QStartNoAckMode"))
    while b"OK" not in pending:
        pending += sock.recv(4096)
    pending = b""
    begin = time.perf_counter()
    for _ in range(count):
        sock.sendall(packet("pf"))
        _, pending = reply(sock, pending)
    seconds = time.perf_counter() - begin
    sock.sendall(packet("k"))
    sock.close()
    proc.wait()
    print("roundtrip_us=%.1f" % (seconds / count * 1e6))


def serial(emu, lines):
    # The fastest pace the emulator takes, far beyond what the host can run: unpaced in effect.
    proc, port = start(emu, ["--serial", "tcp:0", "--pace", "1000000", "--lines", str(lines)],
                       r"UART0 on tcp 127\.0\.0\.1:")
    sock = socket.create_connection(("127.0.0.1", port))
    received, first = 0, None
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        if first is None:
            first = time.perf_counter()
        received += len(chunk)
    seconds = time.perf_counter() - first
    proc.wait()
    print("serial_bytes=%d\nserial_bytes_per_s=%.0f" % (received, received / seconds))


def drift(emu, pace, lines, pass_seconds):
    proc, port = start(emu, ["--serial", "tcp:0", "--pace", str(pace), "--lines", str(lines)],
                       r"UART0 on tcp 127\.0\.0\.1:")
    sock = socket.create_connection(("127.0.0.1", port))
    arrivals, tail = [], b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            break
        now = time.perf_counter()
        tail += chunk
        while b"\r\n" in tail:
            tail = tail[tail.index(b"\r\n") + 2:]
            arrivals.append(now)
    proc.wait()
    n = len(arrivals) - 1
    wall = arrivals[-1] - arrivals[0]
    expected = n * pass_seconds / pace
    print("drift_lines=%d\ndrift_wall_s=%.3f\ndrift_ms=%.2f\ndrift_ppm=%.0f"
          % (n + 1, wall, (wall - expected) * 1e3, (wall - expected) / expected * 1e6))


def reverse(emu, gdb, elf, passes):
    proc, port = start(emu, ["--elf", elf, "--gdb", "0", "--gdb-wait", "--pace", "1000000"],
                       r"GDB server on 127\.0\.0\.1:")
    script = """set pagination off
set confirm off
target remote :%d
python
import time
def timed(name, command, times=1):
    begin = time.perf_counter()
    for _ in range(times):
        gdb.execute(command, to_string=True)
    print('%%s=%%.3f' %% (name, (time.perf_counter() - begin) / times * 1e3))
end
break uartSend
continue
continue
python timed('reverse_continue_pass_ms', 'reverse-continue')
python
for _ in range(%d):
    gdb.execute('continue', to_string=True)
end
delete
python timed('reverse_stepi_ms', 'reverse-stepi', 20)
tbreak ranvale.cpp:18
continue
python timed('reverse_next_ms', 'reverse-next')
python print('reverse_next_line=%%d' %% gdb.selected_frame().find_sal().line)
kill
""" % (port, passes)
    with tempfile.NamedTemporaryFile("w", suffix=".gdb") as commands:
        commands.write(script)
        commands.flush()
        run = subprocess.run([gdb, "-nx", "-batch", "-x", commands.name, elf], text=True, capture_output=True,
                             timeout=600)
    proc.wait()
    figures = [line for line in run.stdout.splitlines() if re.match(r"reverse_\w+=", line)]
    if len(figures) != 4:
        sys.exit("bench_live: the reverse session failed:\n" + run.stdout + run.stderr)
    print("\n".join(figures))


def main():
    what, emu = sys.argv[1], sys.argv[2]
    if what == "roundtrip":
        roundtrip(emu, int(sys.argv[3]))
    elif what == "serial":
        serial(emu, int(sys.argv[3]))
    elif what == "reverse":
        reverse(emu, sys.argv[3], sys.argv[4], int(sys.argv[5]))
    else:
        drift(emu, float(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))


if __name__ == "__main__":
    main()
