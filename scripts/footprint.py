#!/usr/bin/env python3
"""Footprint of the firmware image: flash, static RAM and the worst-case stack depth.

Flash and static RAM come from the ELF's section headers. The stack depth is the deepest path
through the call graph, each function weighted by its frame:
  - functions we compile: the frame the compiler wrote into its .su file (-fstack-usage;
    with link-time optimisation, the .su of the link's code generation);
  - library routines (libgcc), which come without .su files: every push and every
    `sub sp, #n` in their disassembly added up. Assumed: they move the stack pointer in no
    other way (no variable-sized frames), which holds for compiled straight-line prologues;
    adding every push, not only the prologue's, can only overstate the frame.
The call graph is read from the disassembly (objdump -d): every `bl` is a call, a branch into
another routine (a tail call, or libgcc's shared error paths) counts as a call too, as if the
caller's frame stayed, which can only overstate. Calls through a register cannot be followed
and are listed; jumps through a register (switch tables) are taken to stay in their routine.

Exit status 1 when the deepest chain plus one exception frame (32 bytes) needs more than the
linker script's __stack_reserve.
"""

import argparse
import os
import re
import struct
import subprocess
import sys

REFERENCE = {"flash": 9528, "statics": 320, "stack": 224}
GOAL = {"flash": 5120, "statics": 300, "stack": 160}
EXCEPTION_FRAME = 32  # r0-r3, r12, lr, pc, xPSR pushed on exception entry


# ---------------------------------------------------------------- ELF (32-bit little endian)

class Section:
    def __init__(self, name, kind, flags, addr, size):
        self.name, self.kind, self.flags, self.addr, self.size = name, kind, flags, addr, size

    @property
    def alloc(self):
        return bool(self.flags & 0x2)

    @property
    def nobits(self):
        return self.kind == 8


class Symbol:
    def __init__(self, name, value, size, kind, bind, shndx):
        self.name, self.value, self.size = name, value, size
        self.kind, self.bind, self.shndx = kind, bind, shndx


def read_elf(path):
    data = open(path, "rb").read()
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        sys.exit(f"footprint: {path} is not a 32-bit little-endian ELF")
    entry, _, shoff = struct.unpack_from("<III", data, 24)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 46)
    raw = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]

    def cstr(table_off, off):
        end = data.index(b"\0", table_off + off)
        return data[table_off + off:end].decode()

    names_off = raw[shstrndx][4]
    sections = [Section(cstr(names_off, r[0]), r[1], r[2], r[3], r[5]) for r in raw]
    symbols = []
    for r in raw:
        if r[1] != 2:  # SHT_SYMTAB
            continue
        strtab_off = raw[r[6]][4]
        for off in range(r[4], r[4] + r[5], 16):
            name, value, size, info, _, shndx = struct.unpack_from("<IIIBBH", data, off)
            symbols.append(Symbol(cstr(strtab_off, name), value, size, info & 0xF, info >> 4, shndx))
    return entry, sections, symbols


def demangle(names, prefix):
    names = list(names)
    try:
        out = subprocess.run([prefix + "c++filt"], input="\n".join(names), capture_output=True,
                             text=True, check=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        return {n: n for n in names}
    return dict(zip(names, out)) if len(out) == len(names) else {n: n for n in names}


def base_name(signature):
    """spiSendData for 'void spiSendData(const byte*, byte)' or 'spiSendData(unsigned char)'."""
    signature = signature.replace("(anonymous namespace)::", "")  # its parenthesis is not the argument list
    head = signature.split("(", 1)[0].strip()
    return head.split()[-1].split("::")[-1] if head else signature


# ---------------------------------------------------------------- sizes

def flash_and_ram(sections):
    by_name = {s.name: s for s in sections}

    def size(*names):
        return sum(by_name[n].size for n in names if n in by_name)

    known = {".vectors", ".text", ".rodata", ".init_array", ".data", ".bss"}
    other = [s for s in sections if s.alloc and s.size and s.name not in known]
    return {
        "vectors": size(".vectors"),
        "code": size(".text"),
        "constants": size(".rodata", ".init_array"),
        "initial": size(".data"),
        "other_flash": sum(s.size for s in other if not s.nobits),
        "other_names": [s.name for s in other],
        "data": size(".data"),
        "bss": size(".bss"),
    }


# ---------------------------------------------------------------- stack

SU_LINE = re.compile(r"^(.*?):(\d+):(\d+):(.*)\t(\d+)\t(\S+)$")


def read_su_files(paths):
    frames, dynamic = {}, set()
    for path in paths:
        for line in open(path):
            m = SU_LINE.match(line.rstrip("\n"))
            if not m:
                continue
            name, size, kind = base_name(m.group(4)), int(m.group(5)), m.group(6)
            frames[name] = max(size, frames.get(name, 0))  # a name twice: keep the larger
            if kind != "static":
                dynamic.add(name)
    return frames, dynamic


def read_stack_usage(elf, root):
    """Frame size per function base name.

    With link-time optimisation the frames of the final code are in <elf>.ltrans*.su beside the
    image (the build removes them before each link); they take precedence over the .su files
    of the objects under root, which describe code before whole-image optimisation.
    """
    folder, stem = os.path.split(os.path.abspath(elf))
    ltrans = [os.path.join(folder, f) for f in sorted(os.listdir(folder))
              if f.startswith(stem + ".ltrans") and f.endswith(".su")]
    objects = [os.path.join(d, f) for d, _, files in os.walk(root) for f in files
               if f.endswith(".su") and os.path.join(d, f) not in ltrans]
    frames, dynamic = read_su_files(objects)
    if ltrans:
        frames_lto, dynamic_lto = read_su_files(ltrans)
        frames.update(frames_lto)
        dynamic = (dynamic - set(frames_lto)) | dynamic_lto
    return frames, dynamic


FUNC_HEAD = re.compile(r"^([0-9a-f]+) <(.+)>:$")
INSN = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
TARGET = re.compile(r"^(?:0x)?([0-9a-f]+)\s+<([^>+]+)(\+0x[0-9a-f]+)?>")
BRANCHES = {"b", "b.n", "b.w"} | {f"b{c}{w}" for c in ("eq", "ne", "cs", "cc", "hs", "lo", "mi",
                                                        "pl", "vs", "vc", "hi", "ls", "ge", "lt",
                                                        "gt", "le") for w in ("", ".n", ".w")}


def disassemble(elf, prefix):
    out = subprocess.run([prefix + "objdump", "-d", "--no-show-raw-insn", elf],
                         capture_output=True, text=True, check=True).stdout
    funcs, current = {}, None
    for line in out.splitlines():
        m = FUNC_HEAD.match(line)
        if m:
            current = {"addr": int(m.group(1), 16), "label": m.group(2), "insns": []}
            funcs[current["addr"]] = current
            continue
        m = INSN.match(line)
        if m and current is not None:
            current["insns"].append((int(m.group(1), 16), m.group(2), m.group(3)))
    return funcs


def frame_from_disassembly(insns):
    total, unknown = 0, False
    for _, op, args in insns:
        if op == "push":
            total += 4 * len(re.findall(r"r\d+|lr|sl|fp|ip", args))
        elif op == "sub" and args.startswith("sp, #"):
            total += int(re.match(r"sp, #(\d+)", args).group(1))
        elif op in ("add", "sub", "mov") and args.startswith("sp, r"):
            unknown = True
    return total, unknown


def call_graph(funcs):
    starts = sorted(funcs)

    def owner(addr):
        lo, hi = 0, len(starts) - 1
        while lo <= hi:
            mid = (lo + hi) // 2
            if starts[mid] <= addr:
                lo = mid + 1
            else:
                hi = mid - 1
        return starts[hi] if hi >= 0 else None

    edges, indirect, computed = {}, {}, {}
    for addr, f in funcs.items():
        callees = set()
        for _, op, args in f["insns"]:
            if op in ("bl", "blx") or op in BRANCHES:
                m = TARGET.match(args)
                if not m:
                    if op == "blx":
                        indirect.setdefault(addr, []).append(f"{op} {args}")
                    continue
                # A branch into another routine, at its start or into its middle, counts as a call.
                dest = owner(int(m.group(1), 16))
                if dest is not None and dest != addr:
                    callees.add(dest)
            elif (op == "bx" and not args.startswith("lr")) or (op == "mov" and args.startswith("pc,")):
                computed.setdefault(addr, []).append(f"{op} {args}")
        edges[addr] = callees
    return edges, indirect, computed


def deepest(root, frames, edges):
    """(depth, path) of the deepest chain from root; a cycle makes it unbounded (None)."""
    memo, on_path = {}, set()

    def visit(f):
        if f in memo:
            return memo[f]
        if f in on_path:
            return None
        on_path.add(f)
        best, best_path = 0, []
        for callee in edges.get(f, ()):
            sub = visit(callee)
            if sub is None:
                on_path.discard(f)
                return None
            if sub[0] > best:
                best, best_path = sub
        on_path.discard(f)
        memo[f] = (frames[f] + best, [f] + best_path)
        return memo[f]

    return visit(root)


def code_by_source(elf, prefix, top_dir):
    """Flash bytes of .text per source file, from the line table (objdump -d -l).

    Whole-image optimisation merges most functions into one, so the symbol table alone no longer
    tells what each module costs; each instruction counts for the source line it came from, and
    the literal pools for a row of their own."""
    out = subprocess.run([prefix + "objdump", "-d", "-l", "--no-show-raw-insn", elf],
                         capture_output=True, text=True, check=True).stdout
    spans, source, in_library = [], "?", False
    for line in out.splitlines():
        if FUNC_HEAD.match(line):
            in_library = False
            continue
        if line.startswith("/") or re.match(r"^[A-Za-z]:?[^\s:]*\.(c|cc|cpp|h|S|s):\d+", line):
            source = line.split(":")[0]
            in_library = in_library or "/libgcc/" in source
            continue
        m = INSN.match(line)
        if m:
            addr = int(m.group(1), 16)
            if m.group(2) in (".word", ".short", ".byte"):
                kind = "literal pools of libgcc" if in_library else "literal pools of ours"
            else:
                kind = source
            spans.append((addr, kind))
    totals = {}
    for (addr, kind), (nxt, _) in zip(spans, spans[1:] + [(None, None)]):
        size = (nxt - addr) if nxt is not None and nxt - addr <= 4 else 2
        if kind.startswith(top_dir):
            kind = os.path.relpath(kind, top_dir)
        elif "/libgcc/" in kind:
            kind = "libgcc " + os.path.basename(kind)
        totals[kind] = totals.get(kind, 0) + size
    return sorted(totals.items(), key=lambda kv: -kv[1])


# ---------------------------------------------------------------- report

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--elf", required=True)
    ap.add_argument("--objects", required=True, help="folder searched for the compiler's .su files")
    ap.add_argument("--tool-prefix", default="arm-none-eabi-", help="e.g. /usr/bin/arm-none-eabi-")
    ap.add_argument("--bench", action="store_true", help="figures beside the reference build and the goals")
    ap.add_argument("--top", type=int, default=0, help="list the N largest symbols")
    args = ap.parse_args()

    entry, sections, symbols = read_elf(args.elf)
    sizes = flash_and_ram(sections)
    flash = sizes["vectors"] + sizes["code"] + sizes["constants"] + sizes["initial"] + sizes["other_flash"]
    abs_syms = {s.name: s.value for s in symbols if s.shndx == 0xFFF1}
    bounds = {s.name: s.value for s in symbols if s.name in ("__statics_start", "__statics_end")}
    # The SRAM the statics span, padding between them included.
    statics = (bounds["__statics_end"] - bounds["__statics_start"] if len(bounds) == 2
               else sizes["data"] + sizes["bss"])

    funcs_sym = [s for s in symbols if s.kind == 2 and s.shndx != 0]
    dem = demangle({s.name for s in symbols if s.name}, args.tool_prefix)
    names_at = {}
    for s in funcs_sym:
        names_at.setdefault(s.value & ~1, []).append(s)
    reserve = abs_syms.get("__stack_reserve")

    su_frames, su_dynamic = read_stack_usage(args.elf, args.objects)
    funcs = disassemble(args.elf, args.tool_prefix)
    edges, indirect, computed = call_graph(funcs)

    frames, source, label = {}, {}, {}
    for addr, f in funcs.items():
        syms = names_at.get(addr, [])
        # Prefer a global name over a local alias; keep the objdump label otherwise.
        syms.sort(key=lambda s: (s.bind != 1, s.name))
        pretty = [base_name(dem.get(s.name, s.name)) for s in syms] or [f["label"]]
        label[addr] = pretty[0]
        hit = next((n for n in pretty if n in su_frames), None)
        if hit is not None:
            frames[addr], source[addr] = su_frames[hit], "su"
            if hit in su_dynamic:
                source[addr] = "su-dynamic"
        else:
            size, unknown = frame_from_disassembly(f["insns"])
            frames[addr], source[addr] = size, "disassembly-unknown" if unknown else "disassembly"

    entry_addr = entry & ~1
    result = deepest(entry_addr, frames, edges) if entry_addr in funcs else None
    reachable, todo = set(), [entry_addr]
    while todo:
        f = todo.pop()
        if f in reachable or f not in funcs:
            continue
        reachable.add(f)
        todo.extend(edges.get(f, ()))

    stack = result[0] if result else None
    lines = []
    if args.bench:
        lines.append("ranvale_firmware footprint beside the reference build")
        lines.append(f"  {'':<10}{'ours':>8}{'reference':>11}{'ratio':>8}{'goal':>8}  verdict")
        for key, ours in (("flash", flash), ("statics", statics), ("stack", stack)):
            if ours is None:
                lines.append(f"  {key:<10}{'?':>8}{REFERENCE[key]:>11,}{'':>8}{GOAL[key]:>8,}  unbounded")
                continue
            ratio = ours / REFERENCE[key]
            verdict = "met" if ours <= GOAL[key] else f"over by {ours - GOAL[key]:,}"
            lines.append(f"  {key:<10}{ours:>8,}{REFERENCE[key]:>11,}{ratio:>8.2f}{GOAL[key]:>8,}  {verdict}")
        lines.append("  (flash and statics in bytes; stack: deepest call chain in bytes)")
    else:
        lines.append("ranvale_firmware footprint")
    lines.append(f"  flash    {flash:6,} bytes of 16,384: code {sizes['code']:,}, vectors {sizes['vectors']},"
                 f" constants {sizes['constants']:,}, initial values of statics {sizes['initial']:,}"
                 + (f", other {sizes['other_flash']} ({' '.join(sizes['other_names'])})" if sizes["other_flash"] else ""))
    pad = statics - sizes["data"] - sizes["bss"]
    lines.append(f"  statics  {statics:6,} bytes of 1,024: initialised {sizes['data']:,}, zeroed {sizes['bss']:,}"
                 + (f", padding {pad}" if pad else ""))
    if result is None:
        lines.append("  stack    unbounded: the call graph from the entry point has a cycle")
    else:
        chain = " > ".join(f"{label[f]} {frames[f]}" for f in result[1])
        lines.append(f"  stack    {stack:6,} bytes deepest chain: {chain}")
        if reserve is not None:
            room = 1024 - statics - reserve
            lines.append(f"           reserve {reserve} bytes (__stack_reserve), {room} bytes of SRAM left beside it")
    lib = sorted((f for f in reachable if source[f].startswith("disassembly")), key=lambda f: label[f])
    if lib:
        lines.append("  library routines without .su, frame summed from their pushes and sp adjustments:")
        row = ", ".join(f"{label[f]} {frames[f]}" + (" (sp moved by a register: not bounded)"
                                                      if source[f] == "disassembly-unknown" else "")
                        for f in lib)
        lines.append("           " + row)
    dyn = [label[f] for f in reachable if source[f] == "su-dynamic"]
    if dyn:
        lines.append("  frames the compiler marks dynamic: " + ", ".join(sorted(dyn)))
    ind = [f"{label[f]}: {', '.join(v)}" for f, v in indirect.items() if f in reachable]
    if ind:
        lines.append("  calls through a register, not followed: " + "; ".join(sorted(ind)))
    jumps = sorted(label[f] for f in computed if f in reachable)
    if jumps:
        lines.append("  jumps through a register (switch tables), taken to stay in their routine: "
                     + ", ".join(jumps))

    if args.top:
        by_section = dict(enumerate(sections))
        kinds = {".text": "code", ".rodata": "const", ".data": "data", ".bss": "bss", ".vectors": "vectors"}
        # One row per address: aliases (weak handler names, __aeabi_ names) share their routine's row.
        rows = {}
        for s in symbols:
            if s.size and s.kind in (1, 2) and s.shndx in by_section and by_section[s.shndx].name in kinds:
                rows.setdefault((s.value & ~1, s.size), []).append(s)
        table = []
        for (addr, size), syms in rows.items():
            syms.sort(key=lambda s: (s.bind != 1, s.name))
            name = dem.get(syms[0].name, syms[0].name)
            if len(syms) > 1:
                name += f" (+{len(syms) - 1} alias{'es' if len(syms) > 2 else ''})"
            table.append((size, kinds[by_section[syms[0].shndx].name], name, addr, syms[0].kind))
        table.sort(key=lambda r: (-r[0], r[2]))
        lines.append(f"  largest symbols (top {args.top}):")
        lines.append(f"  {'bytes':>6}  {'kind':<7} symbol")
        for size, kind, name, _, _ in table[:args.top]:
            lines.append(f"  {size:>6}  {kind:<7} {name}")
        code = [r for r in table if r[1] == "code" and r[4] == 2]
        library = sum(r[0] for r in code if source.get(r[3], "su").startswith("disassembly"))
        lines.append(f"  code in functions: {sum(r[0] for r in code):,} bytes, of which library routines "
                     f"{library:,}, ours {sum(r[0] for r in code) - library:,}")

    if args.bench:
        top_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        lines.append("  code by source file (line table):")
        for kind, size in code_by_source(args.elf, args.tool_prefix, top_dir):
            lines.append(f"  {size:>6}  {kind}")

    print("\n".join(lines))
    if result is None:
        return 1
    if reserve is not None and stack + EXCEPTION_FRAME > reserve:
        print(f"footprint: the deepest call chain needs {stack} bytes of stack, plus {EXCEPTION_FRAME} for a "
              f"fault's exception frame, but the linker script reserves {reserve}: raise __stack_reserve "
              f"in mspm0c1104.ld", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
