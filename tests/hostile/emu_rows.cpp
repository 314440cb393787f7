// ranvale_emu's rows: images the core would fault on or sleep in, whose runs passed or were
// misreported, and files that are no image at all.
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "hostile_inputs.h"

namespace hostile {

namespace {

// Raw flash bytes: the vector table (stack pointer, reset to 0x12, both fault vectors to the "b ."
// at 0x10), `code` from 0x12, then `literals` on a word boundary.
std::string flash(uint32_t stackTop, const std::vector<uint16_t> &code, const std::vector<uint32_t> &literals = {})
{
    std::string bytes;
    auto word = [&bytes](uint32_t w) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(w >> (8 * i)));
    };
    auto half = [&bytes](uint16_t h) {
        bytes.push_back(static_cast<char>(h));
        bytes.push_back(static_cast<char>(h >> 8));
    };
    for (uint32_t w : {stackTop, 0x13u, 0x11u, 0x11u}) word(w);
    half(0xE7FE);
    for (uint16_t h : code) half(h);
    while (bytes.size() % 4) bytes.push_back('\0');
    for (uint32_t w : literals) word(w);
    return bytes;
}

constexpr uint32_t kStackTop = 0x20000400;
constexpr uint16_t kSpin = 0xE7FE;  // b .

// The emulator ($0) serving TCP, 32 clients connected that read nothing, its report at the end;
// the folder is $1, and $2 seconds pass before the board starts. The log the clients wait on is
// made before either starts, and they wait only while the board lives: a board slow to start (or
// one that ends before it serves) costs time, never a race.
const char kIdleClients[] = R"sh(
: > "$1/err"
(sleep "$2"; exec "$0" --serial tcp:0 --serial-wait --pace 1000000 --lines 30000 > /dev/null 2>> "$1/err") & board=$!
until grep -q 'UART0 on tcp' "$1/err"; do kill -0 $board 2>/dev/null || break; sleep 0.01; done
port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$1/err")
/usr/bin/python3 -c '
import socket, sys, time
clients = [socket.create_connection(("127.0.0.1", int(sys.argv[1]))) for _ in range(32)]
time.sleep(600)' "$port" & clients=$!
wait $board; status=$?
kill $clients
cat "$1/err" >&2
exit $status
)sh";

// The emulator ($0) with its control port, 8 clients that send commands as fast as the port takes
// them and never read an answer, each until the port drops it; then the board is stopped. The
// folder is $1; the clients' count comes after the board's report.
const char kFloodingControlClients[] = R"sh(
: > "$1/err"
"$0" --control tcp:0 --pace 1000000 --lines 0 > /dev/null 2>> "$1/err" & board=$!
until grep -q 'control port on' "$1/err"; do kill -0 $board 2>/dev/null || break; sleep 0.01; done
port=$(sed -n 's/.*control port on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$1/err")
/usr/bin/python3 -c '
import socket, sys
clients = [socket.create_connection(("127.0.0.1", int(sys.argv[1]))) for _ in range(8)]
dropped = 0
for c in clients:
    try:
        while True:
            c.sendall(b"cycles\n" * 4096)
    except OSError:
        dropped += 1
print(dropped, "of 8 control clients that never read were dropped")' "$port" > "$1/clients"
kill -TERM $board; wait $board; status=$?
cat "$1/err" "$1/clients" >&2
exit $status
)sh";

Row emu(const std::string &name, const std::string &image)
{
    return Row(name)
        .run(RANVALE_EMU_PATH, "ranvale_emu", {"--elf", "{dir}/image.bin", "--lines", "1"})
        .file("image.bin", image);
}

}  // namespace

std::vector<Row> emuRows()
{
    return {
        // ldr r0, =0x400a1291; ldr r1, [r0] (and strh r1, [r0]): the engine split them into aligned reads.
        emu("emu_unaligned_peripheral_read", flash(kStackTop, {0x4801, 0x6801, kSpin}, {0x400A1291}))
            .reports(1, "HardFault entry: unaligned 4-byte read at 0x400a1291"),
        emu("emu_unaligned_peripheral_write", flash(kStackTop, {0x4801, 0x8001, kSpin}, {0x400A1291}))
            .reports(1, "HardFault entry: unaligned 2-byte write at 0x400a1291"),
        emu("emu_wfe_is_a_hint", flash(kStackTop, {0xBF40, 0xBF20, kSpin})).reports(1, "no distance line"),
        // udf #0 with both fault vectors on one "b .": the spin once named the handler by an alias at
        // its address and the spin itself as where it came from.
        emu("emu_undefined_instruction_names_the_exception_taken", flash(kStackTop, {0xDE00, kSpin}))
            .reports(1, "the CPU spins in the HardFault handler at 0x00000010 (?), taken for undefined "
                        "instruction by the instruction at 0x00000012"),
        // Code written to SRAM and called twenty times, each call storing beside itself: the engine
        // kept a bitmap of that page's code, which its close forgot (a leak in the sanitized run).
        //   ldr r2, =0x20000100; ldr r1, =(str r1, [r2, #8]; bx lr); str r1, [r2]; adds r3, r2, #1;
        //   movs r4, #20; 1: blx r3; subs r4, #1; bne 1b; udf
        emu("emu_code_run_from_sram",
            flash(kStackTop, {0x4A05, 0x4905, 0x6011, 0x1C53, 0x2414, 0x4798, 0x3C01, 0xD1FC, 0xDE00, kSpin},
                  {0x20000100, 0x47706091}))
            .reports(1, "HardFault entry: undefined instruction by the instruction at 0x00000022"),
        // ldr r0, =0x30000000; ldr r1, [r0]: nothing of the part there, a bus error the core takes.
        emu("emu_load_where_the_part_has_nothing", flash(kStackTop, {0x4801, 0x6801, kSpin}, {0x30000000}))
            .reports(1, "HardFault entry: bus error: read of 4 bytes at 0x30000000 (nothing of the part there)"),
        emu("emu_wfe_with_nothing_to_wake_the_core", flash(kStackTop, {0xBF20, kSpin}))
            .reports(1, "asleep at cycle 2: WFE with no event pending"),
        emu("emu_wfi_with_nothing_to_wake_the_core", flash(kStackTop, {0xBF30, kSpin}))
            .reports(1, "asleep at cycle 2: WFI at 0x00000012"),
        emu("emu_stack_pointer_above_sram", flash(0xFFFFFFF0, {0xB401, kSpin}))
            .fails(2, "image.bin: the initial stack pointer 0xfffffff0 is not in SRAM"),
        Row("emu_image_is_a_directory")
            .run(RANVALE_EMU_PATH, "ranvale_emu", {"--elf", "{dir}"})
            .fails(2, "a directory, not an image"),
        Row("emu_image_never_ends")
            .run(RANVALE_EMU_PATH, "ranvale_emu", {"--elf", "/dev/zero"})
            .fails(2, "/dev/zero: more than 32 MB")
            .memory(120),
        // 32 TCP clients that never read, at the fastest pace: the bytes for them once piled up
        // on the way to the clients' thread (150 MB, and 79 s to hand them all on at the end).
        Row("emu_serial_clients_that_never_read")
            .run("/bin/sh", "ranvale_emu", {"-c", kIdleClients, RANVALE_EMU_PATH, "{dir}", "0"})
            .reports(0, "30000 lines in")
            .within(30)
            .memory(60),
        // The same with the clients' wait begun well before the board writes its log: they once read
        // a log not yet made, and its error broke the run's one line.
        Row("emu_serial_clients_that_never_read_a_board_slow_to_start")
            .run("/bin/sh", "ranvale_emu", {"-c", kIdleClients, RANVALE_EMU_PATH, "{dir}", "1"})
            .reports(0, "30000 lines in")
            .within(30)
            .memory(60),
        // Answers nobody reads are held within a bound, past which the port drops their client.
        Row("emu_control_clients_that_never_read")
            .run("/bin/sh", "ranvale_emu", {"-c", kFloodingControlClients, RANVALE_EMU_PATH, "{dir}"})
            .reports(128 + SIGTERM, "8 of 8 control clients that never read were dropped")
            .within(30)
            .memory(60),
    };
}

}  // namespace hostile
