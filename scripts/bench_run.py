"""One run of a program for scripts/bench: prints "status wall-seconds peak-kB" on one line.

  bench_run.py STDERR_FILE PROGRAM [ARGS...]   standard output to /dev/null, standard error to the file

The peak is the program's own resident high-water mark (VmHWM in its /proc status, read every
2 ms while it runs). The rusage of a child would not do: exec carries the high-water mark of the
process that forked it, this Python harness, into the child's figure.
"""
import subprocess
import sys
import time


def high_water_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0  # gone, or a zombie, which has no memory left to show


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    with open(sys.argv[1], "w") as err:
        start = time.monotonic()
        # Popen returns once the child has exec'd, so every reading is of the program itself.
        proc = subprocess.Popen(sys.argv[2:], stdout=subprocess.DEVNULL, stderr=err)
        peak = 0
        while proc.poll() is None:
            peak = max(peak, high_water_kb(proc.pid))
            time.sleep(0.002)
        wall = time.monotonic() - start
    print(proc.returncode, "%.3f" % wall, peak)


if __name__ == "__main__":
    main()
