#!/usr/bin/env python3
"""Checks the GPU program embedded in the library.

Usage: check_cuda_fatbin.py LIBRARY ENTRIES.inc [PTXAS OBJECT...]

The library's .nv_fatbin section must hold one fat binary per operation
listed in ENTRIES.inc (src/ypu/cuda/entries.inc) plus the compatibility
test's, each with compute-capability 7.5 machine code (an ELF image whose
global functions are exactly that module's kernels, as listed below, and
which defines the three fixed-point tables) and PTX for compute
capability 7.5. The kernel-less operations' modules hold only the tables.
Instances of kernel templates are listed as name<arguments>, and the
low-bit linear operation's module also defines EXPONENT_GPU.

With PTXAS (the toolkit's ptxas), each module's PTX is also compiled for
every architecture that ptxas offers (by its --help) from sm_75 up, with
the options the fat binary records for it (those the driver compiles it
with on a GPU newer than sm_75), and the spills of every kernel are listed
per architecture. An offered architecture that SPILL_ARCHITECTURES lacks
fails the check, so a new toolkit's architecture gets its limits before it
passes; one of SPILL_ARCHITECTURES that this ptxas does not offer is
reported and left out. ptxas's
report must give the registers and the spills of every kernel the PTX
defines: a report that misses one, or words its spill line otherwise, fails
the check, as does a spill in any kernel but those of SPILL_LIMITS or one
beyond its limit there. The OBJECTs are the modules' objects as nvcc made
them (cmake/cuda.cmake: <family>/<op>.o, compatibility.o); the library's
fat binaries are named by the object that holds the same one, so a spill is
reported under its own op, even where two ops' modules hold kernels of the
same names.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

FATBIN_MAGIC = 0xBA55ED50
KIND_PTX, KIND_ELF = 1, 2
ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
# The kernels that may spill, with the bytes each instance may store and
# may load, per architecture. The low-bit product's kernel keeps a tile's
# accumulators in registers and spills some of them, by design. ptxas 13.0
# spilled at most (over its eight instances, stores or loads) 132 bytes on
# sm_75 and sm_80, 72 on sm_86 to sm_89, 80 on sm_90, 100 on sm_100,
# sm_103 and sm_110 and 292 on sm_120 and sm_121 (its 6-bit instance, 72
# on sm_75); the limits add about a quarter, so another ptxas may move a
# little while a change that makes it spill much more fails. The "a" and
# "f" variants of an architecture compile this PTX as their base does and
# are not checked apart: a GPU compiles it for its base architecture.
SPILL_LIMITS = {"taabe307": {75: 168, 80: 168, 86: 96, 87: 96, 88: 96, 89: 96, 90: 104,
                             100: 128, 103: 128, 110: 128, 120: 368, 121: 368}}
# The architectures whose spills are checked: the build's own machine code
# and what GPUs of later generations compile from its PTX.
SPILL_ARCHITECTURES = tuple(sorted(SPILL_LIMITS["taabe307"]))
# The architectures below sm_75 cannot take compute_75 PTX.
OLDEST_ARCHITECTURE = 75
TABLES = {"QZ_EXP_MSB_TABLE": 512, "QZ_EXP_LSB_TABLE": 512, "QZ_SIGMOID_TABLE": 514}

# The kernels of each operation's module, by the op's enum suffix. Written
# out here, not read from the sources, so a kernel kept in the wrong module
# shows up.
KERNELS = {
    "ADD_F32": ["taabe187"], "DIV_F32": ["taabe184"], "MUL_F32": ["taabe340"],
    "SUB_F32": ["taabe239"], "ADD_SCALAR_F32": ["taabe248"], "SCALAR_DIV_F32": ["taabe18"],
    "MUL_SCALAR_F32": ["taabe270"], "RSUB_SCALAR_F32": ["taabe169"],
    "CONVERT_I32_F32": ["taabe271"], "CONVERT_I16_F32": ["taabe164"], "EXP_F32": ["taabe124"],
    "LOG_F32": ["taabe137"], "RELU_F32": ["taabe42"], "GELU_TANH_F32": ["taabe22"],
    "GELU_SIGMOID_F32": ["taabe56"], "GELU_ERF_F32": ["taabe318"], "SILU_F32": ["taabe0"],
    "ADD_SAT_I16": ["taabe73", "taabe265"], "RELU_I16": ["taabe25"],
    "SCALE_BIAS_I16": ["taabe337"], "SIGMOID_I16": ["taabe78"], "SIGMOID_Q10_I16": ["taabe55"],
    "SIGMOID_TABLE_F32": ["taabe50"], "TANH_TABLE_F32": ["taabe317"],
    "AFFINE_COLUMNS_I16": ["taabe161"], "ADD_ROW_F32": ["taabe316"], "ADD_COL_F32": ["taabe127"],
    "FMA_ROW_F32": ["taabe256"], "DIV_ROW_F32": ["taabe245"], "MUL_ROW_F32": ["taabe103"],
    "MUL_COL_F32": ["taabe247"], "SUB_ROW_F32": ["taabe335"], "SUB_COL_F32": ["taabe259"],
    "ADD_BIAS_2D_F32": ["taabe282"], "EMBEDDING_SCALE_ADD_F32": ["taabe4"],
    "REVERSE_ROWS": ["taabe100"], "GATHER_ROWS": ["taabe278"], "GATHER_CLAMPED": ["taabe141"],
    "TRANSPOSE": ["taabe202"], "COPY_BYTES": [], "FILL_ZERO": [], "ZERO_PAD_2D": [],
    "COPY_BLOCK": [], "LAYER_NORM_F32": ["taabe177"], "LAYER_NORM_PLAIN_F32": ["taabe254"],
    "RMS_NORM_F32": ["taabe32"], "LAYER_NORM_COLUMNS_F32": ["taabe10"],
    "GROUP_NORM_F32": ["taabe273"], "MEAN_ROWS_F32": ["taabe310"], "SOFTMAX_F32": ["taabe119"],
    "SOFTMAX_FIXED_I16": ["taabe269"], "LSTM_CELL_I16": ["taabe174"],
    "GAUSSIAN_WEIGHTS_F32": ["taabe115"], "POLAR_SPECTRUM_F32": ["taabe27"],
    "ROPE_APPLY_TABLE_F32": ["taabe203", "taabe34"], "RESIZE_BICUBIC_F32": ["taabe71"],
    "RESIZE_BILINEAR_F32": ["taabe223"],
    "DWCONV1D_ACC_I8I16": [f"taabe213<{k}>" for k in (1, 3, 5, 7, 9)] + ["taabe249"],
    "CONV1D_I8I16": ["taabe189", "taabe183"], "DWCONV1D_TRANSPOSED_I8I16": ["taabe5"],
    "CONV2D_F32": ["taabe142"], "LINEAR_ACC_I8I16": ["taabe68", "taabe168"],
    "LINEAR_I8I16": ["taabe30", "taabe292"], "MATMUL_NT_BATCHED_F32": ["taabe138"],
    "ROPE_TABLE_3AXIS_F32": ["taabe321"], "RESIZE_LINEAR_F32": ["taabe52"],
    "MATMUL_NT_F32": ["taabe210"], "ROPE_TABLE_SCALED_F32": ["taabe65"],
    "ROPE_EXPFREQ_F32": ["taabe283"], "ROPE2D_F32": ["taabe160"],
    "LINEAR_LOWBIT": ["taabe275", "taabe1", "taabe244", "taabe260", "taabe40", "taabe133",
                      "taabe198", "taabe37", "taabe139", "taabe306", "taabe136", "taabe13"]
                     + [f"taabe307<{b}, 16, 64, 1, 32, 4, 128>" for b in range(1, 9)],
    "REPACK_LOWBIT": ["taabe108", "taabe295", "taabe208", "taabe44"],
    "ATTENTION_KV_U8": ["taabe58", "taabe163", "taabe298"],
    "ATTENTION_KV_U16": ["taabe58", "taabe163", "taabe298"],
    "TOPK_SORT_SOFTMAX_F32": ["taabe332"], "TOPK_SORT_F32": ["taabe29"],
    "SHIFT_ROWS_LEFT": ["taabe122"], "QUANTIZE_ROWS_I16": ["taabe8"],
    "QUANTIZE_ROWS_U8": ["taabe190"],
    "ATTENTION_BLOCKED_F32": ["taabe212", "taabe120", "taabe230"],
    "MASK_WINDOW_F32": ["taabe264"], "ATTENTION_VALUES_F32": ["taabe69"],
    "ATTENTION_VALUES_CACHE_U8": ["taabe69"], "ATTENTION_SCORES_F32": ["taabe155"],
    "ATTENTION_SCORES_CACHE_U8": ["taabe155"],
    "TOPK_F32": ["taabe179", "cub:DeviceRadixSortSingleTileKernel",
                 "cub:DeviceRadixSortHistogramKernel", "cub:DeviceRadixSortExclusiveSumKernel",
                 "cub:DeviceRadixSortOnesweepKernel", "cub:EmptyKernel"],
    "QUANTIZE_ROWS_RING_U8": ["taabe261"], "QUANTIZE_ROWS_RING_U16": ["taabe261"],
}


def library_kernel(symbol):
    """The CUDA toolkit's template library puts its version into the
    namespace of its kernels: "cub:<name>" for a kernel of that library,
    matched by its own name (the last part of the mangled nested name)."""
    if not symbol.startswith("_ZN3cub"):
        return symbol
    pos, name = 3, None
    while pos < len(symbol) and symbol[pos].isdigit():
        digits = re.match(r"\d+", symbol[pos:]).group()
        pos += len(digits)
        name = symbol[pos:pos + int(digits)]
        pos += int(digits)
    return "cub:" + name
COMPATIBILITY = ["compatibility_test_kernel"]
# Tables that one module carries beside the three, found by one of its kernels.
EXTRA_TABLES = {"taabe275": {"EXPONENT_GPU": 128}}


def section(path, name):
    data = open(path, "rb").read()
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names = headers[shstrndx]
    for h in headers:
        start = names[4] + h[0]
        if data[start:data.index(b"\0", start)].decode() == name:
            return data[h[4]:h[4] + h[5]]
    sys.exit(f"{path}: no {name} section")


def fatbins(blob):
    """Yields the entries (kind, sm, flags, payload, options) of each fat
    binary: the payload as stored (a compressed one cut to its compressed
    size), the options those with a longer header record for the compiler."""
    pos = 0
    while True:
        pos = blob.find(struct.pack("<I", FATBIN_MAGIC), pos)
        if pos < 0:
            return
        _, _, header_size, fat_size = struct.unpack_from("<IHHQ", blob, pos)
        entries, p, end = [], pos + header_size, pos + header_size + fat_size
        while p < end:
            kind, _, entry_header, padded, _, compressed, _, _, sm = struct.unpack_from(
                "<HHIIIIIII", blob, p)
            flags, = struct.unpack_from("<Q", blob, p + 0x28)
            options = ""
            if entry_header >= 0x48:
                at, length = struct.unpack_from("<II", blob, p + 0x40)
                if length:
                    options = blob[p + at:p + at + length].decode().strip("\0 ")
            payload = blob[p + entry_header:p + entry_header + padded]
            if payload[:4] == ZSTD_MAGIC and compressed:
                payload = payload[:compressed]
            entries.append((kind, sm, flags, payload, options))
            p += entry_header + padded
        yield entries
        pos = end


def ptx_text(payload):
    """The PTX of a fat binary entry, decompressed when nvcc compressed it."""
    if payload[:4] == ZSTD_MAGIC:
        if not shutil.which("zstd"):
            sys.exit("the library's PTX is zstd-compressed and no zstd program was found")
        payload = subprocess.run(["zstd", "-d", "-q", "-c"], input=payload, capture_output=True,
                                 check=True).stdout
    text = payload.rstrip(b"\0")
    if b".version" not in text[:4096]:
        sys.exit(f"PTX entry in an unknown form: {payload[:16]!r}")
    return text


def kernel_name(symbol):
    """A kernel's name as written above: plain extern "C" names as they are,
    instances of kernel templates with integer arguments (mangled as
    _Z<len><name>I<Li<n>E...>E<parameters>) as name<n, ...>."""
    m = re.match(r"_Z(\d+)", symbol)
    if not m:
        return symbol
    start = m.end()
    name = symbol[start:start + int(m.group(1))]
    args = re.match(r"I((?:Li-?\d+E)+)E", symbol[start + len(name):])
    if not args:
        return symbol
    values = re.findall(r"Li(-?\d+)E", args.group(1))
    return f"{name}<{', '.join(values)}>"


def elf_symbols(image):
    with tempfile.NamedTemporaryFile(suffix=".cubin") as f:
        f.write(image)
        f.flush()
        out = subprocess.run(["readelf", "-sW", f.name], capture_output=True, text=True).stdout
    functions, objects = set(), {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 8 and parts[3] == "FUNC" and parts[4] == "GLOBAL":
            functions.add(kernel_name(library_kernel(parts[-1])))
        elif len(parts) >= 8 and parts[3] == "OBJECT":
            objects[parts[-1]] = int(parts[2], 0)
    return functions, objects

# ptxas -v reports each function it compiles as
#   ptxas info    : Compiling entry function '<kernel>' for 'sm_80'   (kernels)
#   ptxas info    : Function properties for <function>
#       0 bytes stack frame, 8 bytes spill stores, 8 bytes spill loads
#   ptxas info    : Used 40 registers, used 1 barriers, ...            (kernels)
ENTRY_LINE = re.compile(r"Compiling entry function '([^']+)'")
PROPERTIES_LINE = re.compile(r"Function properties for (\S+)")
SPILL_LINE = re.compile(r"(\d+) bytes spill stores, (\d+) bytes spill loads")
REGISTERS_LINE = re.compile(r"Used (\d+) registers")
PTX_ENTRY = re.compile(r"^\s*(?:\.\w+\s+)*\.entry\s+([\w$]+)", re.M)


def display_name(symbol):
    return kernel_name(library_kernel(symbol))


def ptx_entries(ptx):
    """The mangled names of the kernels a module's PTX defines."""
    return set(PTX_ENTRY.findall(ptx.decode(errors="replace")))


def parse_ptxas(output):
    """What ptxas -v reported per function: {symbol: {"spills": (bytes
    stored, bytes loaded), "registers": n}}, a key left out where no such
    line came (kernels only have registers); and the lines that speak of
    spills in a form not understood."""
    functions, unread = {}, []
    function = entry = None
    for line in output.splitlines():
        if m := ENTRY_LINE.search(line):
            entry, function = m.group(1), None
        elif m := PROPERTIES_LINE.search(line):
            function = m.group(1)
        elif (m := SPILL_LINE.search(line)) and function:
            functions.setdefault(function, {})["spills"] = (int(m.group(1)), int(m.group(2)))
            function = None
        elif "spill" in line.lower():
            unread.append(line.strip())
        elif (m := REGISTERS_LINE.search(line)) and entry:
            functions.setdefault(entry, {})["registers"] = int(m.group(1))
            entry = None
    return functions, unread


def judge_spills(module, sm, entries, output):
    """One module's ptxas report for sm_`sm`: the (function, stored,
    loaded) of each function that spills, and the errors: a kernel of
    `entries` (mangled) whose registers or spills the report does not give,
    a spill line not understood, a spill where none may be or beyond the
    kernel's limit."""
    functions, unread = parse_ptxas(output)
    errors = [f"{module} sm_{sm}: a spill line in an unknown form: {line!r}" for line in unread]
    for symbol in sorted(entries):
        missing = [what for what in ("registers", "spills") if what not in functions.get(symbol, {})]
        if missing:
            errors.append(f"{module} sm_{sm}: ptxas's report gives no {' or '.join(missing)} "
                          f"for kernel {display_name(symbol)}")
    spilled = []
    for symbol, found in sorted(functions.items()):
        stores, loads = found.get("spills", (0, 0))
        if not stores and not loads:
            continue
        name = display_name(symbol)
        spilled.append((name, stores, loads))
        limit = SPILL_LIMITS.get(name.split("<")[0], {}).get(sm)
        if limit is None:
            errors.append(f"{module} sm_{sm}: {name} spills ({stores} / {loads} bytes stored / "
                          f"loaded) and must not")
        elif max(stores, loads) > limit:
            errors.append(f"{module} sm_{sm}: {name} spills {stores} / {loads} bytes stored / "
                          f"loaded, beyond its {limit}")
    return spilled, errors


def offered_architectures(help_text):
    """The architectures to check, from ptxas --help's list of GPU names
    (plain sm_<n>, n >= 75), and the errors and notes about them: an
    offered architecture without limits here is an error (and is checked
    all the same); a known one this ptxas lacks is noted and left out. A
    help text that names none is an error, and the known ones are checked."""
    offered = {int(n) for n in re.findall(r"\bsm_(\d+)\b", help_text)}
    offered = {sm for sm in offered if sm >= OLDEST_ARCHITECTURE}
    if not offered:
        return (list(SPILL_ARCHITECTURES),
                ["ptxas --help names no sm_ architecture: checked those listed here"], [])
    errors = [f"ptxas offers sm_{sm}, for which this check sets no spill limits"
              for sm in sorted(offered - set(SPILL_ARCHITECTURES))]
    notes = [f"sm_{sm}: not offered by this ptxas, not checked"
             for sm in sorted(set(SPILL_ARCHITECTURES) - offered)]
    return sorted(offered), errors, notes


def ptxas_help(ptxas):
    run = subprocess.run([ptxas, "--help"], capture_output=True, text=True)
    return run.stdout + run.stderr


def ptxas_report(ptxas, path, options, sm):
    """ptxas -v's report on the PTX at `path` compiled for sm_`sm`."""
    run = subprocess.run([ptxas, f"-arch=sm_{sm}", "-m64", *options.split(), "-v", path,
                          "-o", os.devnull], capture_output=True, text=True)
    if run.returncode:
        sys.exit(f"ptxas failed for sm_{sm}:\n{run.stdout}{run.stderr}")
    return run.stdout + run.stderr


def check_spills(ptxas, programs):
    """Compiles every module's PTX for each architecture ptxas offers (in
    parallel, the largest modules first), prints the spills per
    architecture and counts what is wrong (offered_architectures,
    judge_spills)."""
    architectures, errors, notes = offered_architectures(ptxas_help(ptxas))
    with tempfile.TemporaryDirectory() as folder:
        jobs = []
        for i, (module, functions, payload, options) in enumerate(programs):
            ptx = ptx_text(payload)
            entries = ptx_entries(ptx)
            # The kernels ptxas must report on, read from the PTX: the same
            # as the module's machine code holds, or the reading went wrong.
            if {display_name(e) for e in entries} != functions:
                errors.append(f"{module}: the PTX defines kernels "
                              f"{sorted(display_name(e) for e in entries)}, its machine code "
                              f"{sorted(functions)}")
            path = os.path.join(folder, f"{i}.ptx")
            with open(path, "wb") as f:
                f.write(ptx)
            jobs += [(sm, module, entries, path, options, len(ptx)) for sm in architectures]
        # The low-bit module takes a good part of the whole: started last,
        # it would run on alone.
        jobs.sort(key=lambda j: -j[5])
        workers = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
        with ThreadPoolExecutor(max(1, workers)) as pool:
            reports = list(pool.map(lambda j: ptxas_report(ptxas, j[3], j[4], j[0]), jobs))
    rows = []
    for (sm, module, entries, _, _, _), report in zip(jobs, reports):
        spilled, wrong = judge_spills(module, sm, entries, report)
        rows += [(sm, name, module, stores, loads) for name, stores, loads in spilled]
        errors += wrong
    for note in notes:
        print(note)
    print("spills (bytes stored / loaded) per architecture:")
    for sm in architectures:
        here = sorted(r[1:] for r in rows if r[0] == sm)
        if not here:
            print(f"  sm_{sm}: none")
        for name, module, stores, loads in here:
            print(f"  sm_{sm}: {name} ({module}) {stores} / {loads}")
    for error in errors:
        print(f"SPILL CHECK: {error}")
    return len(errors)


def object_modules(paths, expected):
    """{the entries of a fat binary: its module} for nvcc's objects, each
    module named by its object's file (attention_kv_u8.o: ATTENTION_KV_U8)."""
    named = {}
    for path in paths:
        stem = os.path.splitext(os.path.basename(path))[0]
        module = stem.upper() if stem.upper() in expected else stem
        for entries in fatbins(section(path, ".nv_fatbin")):
            named[fatbin_key(entries)] = module
    return named


def fatbin_key(entries):
    return tuple((kind, sm, payload) for kind, sm, _, payload, _ in entries)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    library, entry_list = sys.argv[1], sys.argv[2]
    ptxas = sys.argv[3] if len(sys.argv) > 3 else None
    object_files = sys.argv[4:]
    ops = re.findall(r"^QZ_YPU_CUDA_ENTRY\((\w+),", open(entry_list).read(), re.M)
    errors = 0
    for op in sorted(set(ops) ^ set(KERNELS)):
        print(f"{op}: in {'the entry list' if op in ops else 'this check'} only")
        errors += 1
    expected = {op: frozenset(KERNELS.get(op, [])) for op in ops}
    expected["compatibility"] = frozenset(COMPATIBILITY)
    named = object_modules(object_files, expected)

    found, programs = [], []
    for entries in fatbins(section(library, ".nv_fatbin")):
        ptx = [e for e in entries if e[0] == KIND_PTX and e[1] == 75]
        elf = [e for e in entries if e[0] == KIND_ELF and e[1] == 75 and e[3][:4] == b"\x7fELF"]
        if not ptx or not elf:
            sys.exit(f"a fat binary lacks sm_75 machine code or compute_75 PTX: "
                     f"{[(e[0], e[1]) for e in entries]}")
        functions, objects = elf_symbols(elf[0][3])
        tables = dict(TABLES)
        for kernel, extra in EXTRA_TABLES.items():
            if kernel in functions:
                tables.update(extra)
        for name, size in tables.items():
            if objects.get(name) != size:
                sys.exit(f"module with {sorted(functions)} lacks {name} ({size} bytes)")
        found.append(frozenset(functions))
        # A fat binary none of the objects holds goes by its kernels.
        module = named.get(fatbin_key(entries)) or "module of " + (
            ", ".join(sorted(functions)) or "tables only")
        programs.append((module, frozenset(functions), ptx[0][3], ptx[0][4]))

    # Each expected module takes one fat binary with exactly its kernels; the
    # kernel-less ones take one table-only fat binary each.
    unmatched = list(found)
    for module, kernels in expected.items():
        ok = kernels in unmatched
        if ok:
            unmatched.remove(kernels)
        errors += not ok
        what = ", ".join(sorted(kernels)) or "tables only"
        print(f"{'ok' if ok else 'MISSING':8} {module}: {what}")
    for functions in unmatched:
        print(f"UNEXPECTED fat binary with {sorted(functions) or 'tables only'}")
        errors += 1
    print(f"{len(found)} fat binaries, {len(expected)} modules expected, "
          f"each sm_75 + compute_75 PTX")
    if ptxas:
        errors += check_spills(ptxas, programs)
    sys.exit(1 if errors else 0)


if __name__ == "__main__":
    main()
