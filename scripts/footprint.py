#!/usr/bin/python3
"""Footprint of the firmware image: flash, static RAM and the worst-case stack depth.

Flash and static RAM come from the ELF's section headers. The stack depth is the deepest path
through the call graph, each function weighted by its frame:
  - functions we compile: the frame the compiler wrote into its .su file (-fstack-usage;
    with link-time optimisation, the .su of the link's code generation);
  - library routines (libgcc), which come without .su files: every push and every
    `sub sp, #n` in their disassembly added up. Assumed: they move the stack pointer in no
    other way (no variable-sized frames), which holds for compiled straight-line prologues;
    adding every push, not only the prologue's, can only overstate the frame.
The call graph is read from the disassembly of each function symbol (literal pools, which the
ELF's mapping symbols mark, are skipped): every `bl` is a call, a branch into another routine
(a tail call, or libgcc's shared error paths) counts as a call too, as if the caller's frame
stayed, which can only overstate. Calls through a register cannot be followed and are listed;
jumps through a register (switch tables) are taken to stay in their routine.

Exit status 1 when the deepest chain plus one exception frame (32 bytes) needs more than the
linker script's __stack_reserve.

Runs with Debian's interpreter and its python3-pyelftools and python3-capstone.
"""

import argparse
import bisect
import os
import re
import subprocess
import sys
from collections import namedtuple
from dataclasses import dataclass, field

try:
    from elftools.common.exceptions import ELFError
    from elftools.elf.constants import SH_FLAGS
    from elftools.elf.elffile import ELFFile
except ImportError:
    sys.exit("footprint: the Python module elftools is missing: install the Debian package python3-pyelftools")
try:
    import capstone
    from capstone import arm
except ImportError:
    sys.exit("footprint: the Python module capstone is missing: install the Debian package python3-capstone")

EXCEPTION_FRAME = 32  # r0-r3, r12, lr, pc, xPSR pushed on exception entry
FIGURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "footprint-figures.txt")
TOP_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class FootprintError(Exception):
    pass


# ---------------------------------------------------------------- the image as the ELF has it

Section = namedtuple("Section", "index name nobits alloc executable addr size")
Symbol = namedtuple("Symbol", "name value size kind bind shndx")  # STT_FUNC..., STB_GLOBAL..., index or SHN_ABS...
Insn = namedtuple("Insn", "addr size id text ops")  # ops: (operand type, register or immediate)
# code: executable section index -> [(start, end, [Insn], or None for data)]; lines: [(start, end, source path)]
Image = namedtuple("Image", "entry sections symbols code lines")


def mapping_kind(name):
    """'t' or 'd' for the ARM mapping symbols that mark Thumb code and data ($t, $d.42), else None."""
    if len(name) >= 2 and name[0] == "$" and name[1] in "tad" and (len(name) == 2 or name[2] == "."):
        return "d" if name[1] == "d" else "t"
    return None


def disassemble(section, data, marks):
    """The section split at its mapping symbols: code runs as instructions, data runs as None."""
    md = capstone.Cs(capstone.CS_ARCH_ARM, capstone.CS_MODE_THUMB | capstone.CS_MODE_MCLASS)
    md.detail = True
    md.skipdata = True  # a halfword it cannot decode does not end the run
    bounds = sorted(marks) or [(section.addr, "t")]
    if bounds[0][0] > section.addr:
        bounds.insert(0, (section.addr, "t"))
    runs = []
    for (start, kind), (end, _) in zip(bounds, bounds[1:] + [(section.addr + section.size, None)]):
        if end <= start:
            continue
        if kind == "d":
            runs.append((start, end, None))
            continue
        chunk = data[start - section.addr:end - section.addr]
        insns = []
        for i in md.disasm(chunk, start):
            ops = [(o.type, o.reg if o.type == arm.ARM_OP_REG else o.imm) for o in i.operands] if i.id else []
            insns.append(Insn(i.address, i.size, i.id, f"{i.mnemonic} {i.op_str}".strip(), ops))
        runs.append((start, end, insns))
    return runs


def line_table(dwarf):
    """[(start, end, source path)] from every line program, sorted by address."""
    rows = []
    for cu in dwarf.iter_CUs():
        program = dwarf.line_program_for_CU(cu)
        if program is None:
            continue
        top = cu.get_top_DIE()
        comp_dir = top.attributes["DW_AT_comp_dir"].value.decode() if "DW_AT_comp_dir" in top.attributes else ""
        version = program["version"]
        dirs = [d.decode() for d in program["include_directory"]]
        files = program["file_entry"]

        def path_of(index):
            entry = files[index if version >= 5 else index - 1]
            name = entry.name.decode()
            if version >= 5:
                folder = dirs[entry.dir_index]
            else:
                folder = comp_dir if entry.dir_index == 0 else dirs[entry.dir_index - 1]
            return os.path.normpath(os.path.join(comp_dir, folder, name))

        previous = None
        for e in program.get_entries():
            state = e.state
            if state is None:
                continue
            if previous is not None and state.address > previous.address:
                rows.append((previous.address, state.address, path_of(previous.file)))
            previous = None if state.end_sequence else state
    rows.sort()
    return rows


def read_image(path, with_lines):
    try:
        f = open(path, "rb")
    except OSError as e:
        raise FootprintError(f"{path}: {e.strerror}")
    with f:
        try:
            elf = ELFFile(f)
        except ELFError as e:
            raise FootprintError(f"{path}: {e}")
        if elf.elfclass != 32 or not elf.little_endian or elf["e_machine"] != "EM_ARM":
            raise FootprintError(f"{path} is not a 32-bit little-endian ARM ELF")
        sections = []
        for index, s in enumerate(elf.iter_sections()):
            flags = s["sh_flags"]
            sections.append(Section(index, s.name, s["sh_type"] == "SHT_NOBITS", bool(flags & SH_FLAGS.SHF_ALLOC),
                                    bool(flags & SH_FLAGS.SHF_EXECINSTR), s["sh_addr"], s["sh_size"]))
        symtab = elf.get_section_by_name(".symtab")
        if symtab is None:
            raise FootprintError(f"{path} has no symbol table")
        symbols = [Symbol(s.name, s["st_value"], s["st_size"], s["st_info"]["type"], s["st_info"]["bind"],
                          s["st_shndx"]) for s in symtab.iter_symbols()]
        code = {}
        for s in sections:
            if s.executable and s.size and not s.nobits:
                marks = [(sym.value, mapping_kind(sym.name)) for sym in symbols
                         if sym.shndx == s.index and mapping_kind(sym.name)]
                code[s.index] = disassemble(s, elf.get_section(s.index).data(), marks)
        lines = line_table(elf.get_dwarf_info()) if with_lines and elf.has_dwarf_info() else []
        return Image(elf["e_entry"], sections, symbols, code, lines)


def demangle(names, cxxfilt):
    names = sorted(names)
    try:
        out = subprocess.run([cxxfilt], input="\n".join(names), capture_output=True, text=True,
                             check=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError) as e:
        raise FootprintError(f"{cxxfilt} did not run: {e}")
    if len(out) != len(names):
        raise FootprintError(f"{cxxfilt} gave {len(out)} names for {len(names)}")
    return dict(zip(names, out))


def base_name(signature):
    """spiSendData for 'void spiSendData(const byte*, byte)' or 'spiSendData(unsigned char)'."""
    signature = signature.replace("(anonymous namespace)::", "")  # its parenthesis is not the argument list
    head = signature.split("(", 1)[0].strip()
    return head.split()[-1].split("::")[-1] if head else signature


# ---------------------------------------------------------------- frames from the compiler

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


# ---------------------------------------------------------------- routines and the call graph

@dataclass
class Routine:
    addr: int
    end: int
    label: str = ""
    frame: int = 0
    source: str = "su"  # su, su-dynamic, disassembly, disassembly-unknown (sp moved by a register)
    insns: list = field(default_factory=list)
    calls: set = field(default_factory=set)
    indirect: list = field(default_factory=list)  # calls through a register
    computed: list = field(default_factory=list)  # jumps through a register


def sp_reg(op):
    return op == (arm.ARM_OP_REG, arm.ARM_REG_SP)


def frame_from_disassembly(insns):
    total, unknown = 0, False
    for i in insns:
        if i.id == arm.ARM_INS_PUSH:
            total += 4 * len(i.ops)
        elif i.id in (arm.ARM_INS_ADD, arm.ARM_INS_SUB, arm.ARM_INS_MOV) and i.ops and sp_reg(i.ops[0]):
            last = i.ops[-1]
            if i.id == arm.ARM_INS_SUB and last[0] == arm.ARM_OP_IMM:
                total += last[1]
            elif last[0] == arm.ARM_OP_REG and not sp_reg(last):
                unknown = True
    return total, unknown


def routines_of(image):
    """One routine per address of a function symbol, its instructions from the disassembly."""
    by_addr, section_end = {}, {}
    for s in image.symbols:
        if s.kind == "STT_FUNC" and s.shndx in image.code:
            start = s.value & ~1
            r = by_addr.setdefault(start, Routine(start, start))
            r.end = max(r.end, start + s.size)
            section_end[start] = image.code[s.shndx][-1][1]
    starts = sorted(by_addr)
    for k, start in enumerate(starts):
        r = by_addr[start]
        if r.end == start:  # no size given: up to the next routine or the section's end
            r.end = min(starts[k + 1] if k + 1 < len(starts) else section_end[start], section_end[start])
    for runs in image.code.values():
        for _, _, insns in runs:
            for i in insns or ():
                k = bisect.bisect_right(starts, i.addr) - 1
                if k >= 0 and i.addr < by_addr[starts[k]].end:
                    by_addr[starts[k]].insns.append(i)
    return by_addr


def call_graph(routines):
    starts = sorted(routines)

    def owner(addr):
        k = bisect.bisect_right(starts, addr) - 1
        return starts[k] if k >= 0 and addr < routines[starts[k]].end else None

    for r in routines.values():
        for i in r.insns:
            if i.id in (arm.ARM_INS_BL, arm.ARM_INS_BLX, arm.ARM_INS_B):
                if not i.ops or i.ops[0][0] != arm.ARM_OP_IMM:
                    if i.id == arm.ARM_INS_BLX:
                        r.indirect.append(i.text)
                    continue
                # A branch into another routine, at its start or into its middle, counts as a call.
                dest = owner(i.ops[0][1])
                if dest is not None and dest != r.addr:
                    r.calls.add(dest)
            elif (i.id == arm.ARM_INS_BX and i.ops and i.ops[0] != (arm.ARM_OP_REG, arm.ARM_REG_LR)) or (
                    i.id == arm.ARM_INS_MOV and i.ops and i.ops[0] == (arm.ARM_OP_REG, arm.ARM_REG_PC)):
                r.computed.append(i.text)


def deepest(root, routines):
    """(depth, path) of the deepest chain from root; a cycle makes it unbounded (None)."""
    memo, on_path = {}, set()

    def visit(f):
        if f in memo:
            return memo[f]
        if f in on_path:
            return None
        on_path.add(f)
        best, best_path = 0, []
        for callee in sorted(routines[f].calls):
            sub = visit(callee)
            if sub is None:
                on_path.discard(f)
                return None
            if sub[0] > best:
                best, best_path = sub
        on_path.discard(f)
        memo[f] = (routines[f].frame + best, [f] + best_path)
        return memo[f]

    return visit(root)


def code_by_source(image, routines):
    """Flash bytes of the code per source file, from the line table.

    Whole-image optimisation merges most functions into one, so the symbol table alone no longer
    tells what each module costs; each instruction counts for the source line it came from, and
    the literal pools for a row of their own."""
    starts = [row[0] for row in image.lines]

    def source_at(addr):
        k = bisect.bisect_right(starts, addr) - 1
        return image.lines[k][2] if k >= 0 and addr < image.lines[k][1] else None

    totals, source, in_library = {}, "?", False

    def add(kind, size):
        if kind.startswith(TOP_DIR + os.sep):
            kind = os.path.relpath(kind, TOP_DIR)
        elif "/libgcc/" in kind:
            kind = "libgcc " + os.path.basename(kind)
        totals[kind] = totals.get(kind, 0) + size

    def pools():
        return "literal pools of libgcc" if in_library else "literal pools of ours"

    for runs in image.code.values():
        for start, end, insns in runs:
            if insns is None:
                add(pools(), end - start)
                continue
            for i in insns:
                if i.addr in routines:
                    in_library = False
                if not i.id:  # a halfword the disassembler skipped: data in the code
                    add(pools(), i.size)
                    continue
                source = source_at(i.addr) or source  # no row: the previous line goes on
                in_library = in_library or "/libgcc/" in source
                add(source, i.size)
    return sorted(totals.items(), key=lambda kv: -kv[1])


# ---------------------------------------------------------------- the footprint

@dataclass
class Footprint:
    sizes: dict
    flash: int
    statics: int
    flash_capacity: int
    sram_capacity: int
    reserve: int
    routines: dict
    reachable: set
    stack: object  # bytes of the deepest chain, None when the call graph has a cycle
    chain: list  # routine addresses from the entry point
    symbols: list  # (size, kind, name, addr, is function) for the table of the largest
    by_source: list = None


def section_sizes(sections):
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


def absolute_symbol(image, name):
    for s in image.symbols:
        if s.name == name and s.shndx == "SHN_ABS":
            return s.value
    raise FootprintError(f"the image has no absolute symbol {name} (set in the linker script)")


def measure(elf, objects, cxxfilt, with_sources=False):
    image = read_image(elf, with_sources)
    sizes = section_sizes(image.sections)
    flash = sizes["vectors"] + sizes["code"] + sizes["constants"] + sizes["initial"] + sizes["other_flash"]
    bounds = {s.name: s.value for s in image.symbols if s.name in ("__statics_start", "__statics_end")}
    # The SRAM the statics span, padding between them included.
    statics = (bounds["__statics_end"] - bounds["__statics_start"] if len(bounds) == 2
               else sizes["data"] + sizes["bss"])

    dem = demangle({s.name for s in image.symbols if s.name and not mapping_kind(s.name)}, cxxfilt)
    names_at = {}
    for s in image.symbols:
        if s.kind == "STT_FUNC" and s.shndx != "SHN_UNDEF":
            names_at.setdefault(s.value & ~1, []).append(s)

    su_frames, su_dynamic = read_stack_usage(elf, objects)
    routines = routines_of(image)
    call_graph(routines)
    for addr, r in routines.items():
        # Prefer a global name over a local alias.
        syms = sorted(names_at.get(addr, []), key=lambda s: (s.bind != "STB_GLOBAL", s.name))
        pretty = [base_name(dem[s.name]) for s in syms]
        r.label = pretty[0]
        hit = next((n for n in pretty if n in su_frames), None)
        if hit is not None:
            r.frame, r.source = su_frames[hit], "su-dynamic" if hit in su_dynamic else "su"
        else:
            r.frame, unknown = frame_from_disassembly(r.insns)
            r.source = "disassembly-unknown" if unknown else "disassembly"

    entry = image.entry & ~1
    if entry not in routines:
        raise FootprintError(f"the entry point {image.entry:#x} is no function's start")
    result = deepest(entry, routines)
    reachable, todo = set(), [entry]
    while todo:
        f = todo.pop()
        if f not in reachable:
            reachable.add(f)
            todo.extend(routines[f].calls)

    by_index = {s.index: s for s in image.sections}
    kinds = {".text": "code", ".rodata": "const", ".data": "data", ".bss": "bss", ".vectors": "vectors"}
    # One row per address: aliases (weak handler names, __aeabi_ names) share their routine's row.
    rows = {}
    for s in image.symbols:
        if (s.size and s.kind in ("STT_OBJECT", "STT_FUNC") and s.shndx in by_index
                and by_index[s.shndx].name in kinds):
            rows.setdefault((s.value & ~1, s.size), []).append(s)
    table = []
    for (addr, size), syms in rows.items():
        syms.sort(key=lambda s: (s.bind != "STB_GLOBAL", s.name))
        name = dem[syms[0].name]
        if len(syms) > 1:
            name += f" (+{len(syms) - 1} alias{'es' if len(syms) > 2 else ''})"
        table.append((size, kinds[by_index[syms[0].shndx].name], name, addr, syms[0].kind == "STT_FUNC"))
    table.sort(key=lambda r: (-r[0], r[2]))

    return Footprint(
        sizes=sizes, flash=flash, statics=statics,
        flash_capacity=absolute_symbol(image, "__flash_length"),
        sram_capacity=absolute_symbol(image, "__sram_length"),
        reserve=absolute_symbol(image, "__stack_reserve"),
        routines=routines, reachable=reachable,
        stack=result[0] if result else None, chain=result[1] if result else [],
        symbols=table, by_source=code_by_source(image, routines) if with_sources else None)


def stack_fault(fp):
    """Why the stack reserve does not hold, or None when it does."""
    if fp.stack is None:
        return "the call graph from the entry point has a cycle: the stack depth has no bound"
    if fp.stack + EXCEPTION_FRAME > fp.reserve:
        return (f"the deepest call chain needs {fp.stack} bytes of stack, plus {EXCEPTION_FRAME} for a "
                f"fault's exception frame, but the linker script reserves {fp.reserve}: raise __stack_reserve "
                f"in mspm0c1104.ld")
    return None


# ---------------------------------------------------------------- report

def read_figures(path):
    """{figure: (reference, goal)} from the shared table."""
    figures = {}
    for line in open(path):
        words = line.split("#", 1)[0].split()
        if words:
            figures[words[0]] = (int(words[1]), int(words[2]))
    return figures


def report(fp, figures=None, top=0):
    """The report's lines; with figures, beside the reference build and the goals."""
    s, lines = fp.sizes, []
    label = {a: r.label for a, r in fp.routines.items()}
    if figures:
        lines.append("ranvale_firmware footprint beside the reference build")
        lines.append(f"  {'':<10}{'ours':>8}{'reference':>11}{'ratio':>8}{'goal':>8}  verdict")
        for key, ours in (("flash", fp.flash), ("statics", fp.statics), ("stack", fp.stack)):
            reference, goal = figures[key]
            if ours is None:
                lines.append(f"  {key:<10}{'?':>8}{reference:>11,}{'':>8}{goal:>8,}  unbounded")
                continue
            verdict = "met" if ours <= goal else f"over by {ours - goal:,}"
            lines.append(f"  {key:<10}{ours:>8,}{reference:>11,}{ours / reference:>8.2f}{goal:>8,}  {verdict}")
        lines.append("  (flash and statics in bytes; stack: deepest call chain in bytes)")
    else:
        lines.append("ranvale_firmware footprint")
    lines.append(f"  flash    {fp.flash:6,} bytes of {fp.flash_capacity:,}: code {s['code']:,}, vectors {s['vectors']},"
                 f" constants {s['constants']:,}, initial values of statics {s['initial']:,}"
                 + (f", other {s['other_flash']} ({' '.join(s['other_names'])})" if s["other_flash"] else ""))
    pad = fp.statics - s["data"] - s["bss"]
    lines.append(f"  statics  {fp.statics:6,} bytes of {fp.sram_capacity:,}: initialised {s['data']:,},"
                 f" zeroed {s['bss']:,}" + (f", padding {pad}" if pad else ""))
    if fp.stack is None:
        lines.append("  stack    unbounded: the call graph from the entry point has a cycle")
    else:
        chain = " > ".join(f"{label[f]} {fp.routines[f].frame}" for f in fp.chain)
        lines.append(f"  stack    {fp.stack:6,} bytes deepest chain: {chain}")
        room = fp.sram_capacity - fp.statics - fp.reserve
        lines.append(f"           reserve {fp.reserve} bytes (__stack_reserve), {room} bytes of SRAM left beside it")
    reachable = [fp.routines[f] for f in fp.reachable]
    lib = sorted((r for r in reachable if r.source.startswith("disassembly")), key=lambda r: r.label)
    if lib:
        lines.append("  library routines without .su, frame summed from their pushes and sp adjustments:")
        lines.append("           " + ", ".join(
            f"{r.label} {r.frame}" + (" (sp moved by a register: not bounded)"
                                      if r.source == "disassembly-unknown" else "") for r in lib))
    dyn = sorted(r.label for r in reachable if r.source == "su-dynamic")
    if dyn:
        lines.append("  frames the compiler marks dynamic: " + ", ".join(dyn))
    ind = sorted(f"{r.label}: {', '.join(r.indirect)}" for r in reachable if r.indirect)
    if ind:
        lines.append("  calls through a register, not followed: " + "; ".join(ind))
    jumps = sorted(r.label for r in reachable if r.computed)
    if jumps:
        lines.append("  jumps through a register (switch tables), taken to stay in their routine: "
                     + ", ".join(jumps))

    if top:
        lines.append(f"  largest symbols (top {top}):")
        lines.append(f"  {'bytes':>6}  {'kind':<7} symbol")
        for size, kind, name, _, _ in fp.symbols[:top]:
            lines.append(f"  {size:>6}  {kind:<7} {name}")
        code = [r for r in fp.symbols if r[1] == "code" and r[4]]
        library = sum(r[0] for r in code if r[3] in fp.routines and fp.routines[r[3]].source.startswith("disassembly"))
        total = sum(r[0] for r in code)
        lines.append(f"  code in functions: {total:,} bytes, of which library routines "
                     f"{library:,}, ours {total - library:,}")

    if fp.by_source is not None:
        lines.append("  code by source file (line table):")
        for kind, size in fp.by_source:
            lines.append(f"  {size:>6}  {kind}")
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--elf", required=True)
    ap.add_argument("--objects", required=True, help="folder searched for the compiler's .su files")
    ap.add_argument("--cxxfilt", default="arm-none-eabi-c++filt", help="the demangler, e.g. /usr/bin/arm-none-eabi-c++filt")
    ap.add_argument("--bench", action="store_true",
                    help="figures beside the reference build and the goals, and code by source file")
    ap.add_argument("--figures", default=FIGURES, help="the reference build's figures and the goals")
    ap.add_argument("--top", type=int, default=0, help="list the N largest symbols")
    ap.add_argument("--output", help="also write the report to this file (removed when the stack does not fit)")
    args = ap.parse_args()

    try:
        figures = read_figures(args.figures) if args.bench else None
        fp = measure(args.elf, args.objects, args.cxxfilt, with_sources=args.bench)
    except (FootprintError, OSError) as e:
        print(f"footprint: {e}", file=sys.stderr)
        return 2
    text = "\n".join(report(fp, figures, args.top)) + "\n"
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
        if args.output:
            with open(args.output, "w", encoding="utf-8") as out:
                out.write(text)
    except OSError as e:
        print(f"footprint: cannot write the report: {e.strerror}", file=sys.stderr)
        return 1
    fault = stack_fault(fp)
    if fault:
        print(f"footprint: {fault}", file=sys.stderr)
        if args.output:
            # The build step's output: without it the next build reports the failure again.
            os.remove(args.output)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
