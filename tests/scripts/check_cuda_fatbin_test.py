#!/usr/bin/env python3
"""The CUDA spill check's reading of ptxas -v, without nvcc: a report that
gives every kernel's registers and spills passes; one that says nothing,
words its spill line otherwise, leaves a kernel out, or shows a spill where
none may be or beyond the low-bit kernel's limit fails, naming the module,
the architecture and the kernel. And its reading of ptxas --help: every
architecture ptxas offers is checked, and one without limits fails."""
import contextlib
import importlib.util
import io
import os
import stat
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "check_cuda_fatbin.py")
spec = importlib.util.spec_from_file_location("check_cuda_fatbin", SCRIPT)
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)

LOWBIT_7 = "_Z8taabe307ILi7ELi16ELi64ELi1ELi32ELi4ELi128EEvPKfmS1_PKhmiiiPf"


def kernel(name, stores=0, loads=0, sm=80):
    """ptxas's lines for one kernel, as ptxas 13.0 prints them."""
    return (f"ptxas info    : Compiling entry function '{name}' for 'sm_{sm}'\n"
            f"ptxas info    : Function properties for {name}\n"
            f"    0 bytes stack frame, {stores} bytes spill stores, {loads} bytes spill loads\n"
            f"ptxas info    : Used 40 registers, used 0 barriers, 424 bytes cmem[0]\n"
            f"ptxas info    : Compile time = 66.647 ms\n")


# The ring attention module's three kernels (a report ptxas gave for sm_80).
RING = {"taabe298", "taabe58", "taabe163"}
RING_REPORT = ("ptxas info    : 0 bytes gmem, 1538 bytes cmem[3]\n"
               + "".join(kernel(k) for k in sorted(RING)))


# The GPU names ptxas 13.0's --help allows (its -arch option), as it
# wraps them.
HELP_13_0 = """--gpu-name <gpu name>                               (-arch)
        Specify name of NVIDIA GPU to generate code for. ... PTX for .target sm_XY can be
        compiled to all GPU targets sm_MN, sm_MNa, SM_MNf where MN >= XY.
        Allowed values for this option:  'compute_100','compute_100a','compute_100f',
        'compute_103','compute_103a','compute_103f','compute_110','compute_110a',
        'compute_110f','compute_120','compute_120a','compute_120f','compute_121',
        'compute_121a','compute_121f','compute_75','compute_80','compute_86','compute_87',
        'compute_88','compute_89','compute_90','compute_90a','lto_100','lto_100a',
        'lto_100f','lto_103','lto_103a','lto_103f','lto_110','lto_110a','lto_110f',
        'lto_120','lto_120a','lto_120f','lto_121','lto_121a','lto_121f','lto_75',
        'lto_80','lto_86','lto_87','lto_88','lto_89','lto_90','lto_90a','sm_100',
        'sm_100a','sm_100f','sm_103','sm_103a','sm_103f','sm_110','sm_110a','sm_110f',
        'sm_120','sm_120a','sm_120f','sm_121','sm_121a','sm_121f','sm_75','sm_80',
        'sm_86','sm_87','sm_88','sm_89','sm_90','sm_90a'.
        Default value:  'sm_75'.
"""


class SpillCheck(unittest.TestCase):
    def judge(self, report, module="ATTENTION_KV_U8", sm=80, entries=RING):
        return check.judge_spills(module, sm, entries, report)

    def test_a_full_report_without_spills_passes(self):
        self.assertEqual(self.judge(RING_REPORT), ([], []))
        # A kernel-less module has nothing to report on.
        self.assertEqual(self.judge("", "COPY_BYTES", 75, set()), ([], []))

    def test_what_it_cannot_read_fails_naming_module_architecture_and_kernel(self):
        reworded = RING_REPORT.replace("bytes spill stores, 0 bytes spill loads",
                                       "bytes spilled out, 0 bytes spilled in")
        unspoken = RING_REPORT.replace(", 0 bytes spill stores, 0 bytes spill loads", "")
        no_registers = RING_REPORT.replace("Used 40 registers", "Used 40 regs")
        without = RING_REPORT.replace(kernel("taabe58"), "")
        cases = {
            "empty": ("", RING, "no registers or spills"),
            "spill line reworded": (reworded, RING, "no spills"),
            "spill line gone": (unspoken, RING, "no spills"),
            "register line reworded": (no_registers, RING, "no registers"),
            "a kernel left out": (without, {"taabe58"}, "no registers or spills"),
        }
        for name, (report, missed, what) in cases.items():
            with self.subTest(name):
                _, errors = self.judge(report)
                for k in missed:
                    self.assertIn(f"ATTENTION_KV_U8 sm_80: ptxas's report gives {what} for "
                                  f"kernel {k}", errors)
                self.assertEqual(len([e for e in errors if "report gives" in e]), len(missed))
        # The reworded line itself is shown.
        _, errors = self.judge(reworded)
        self.assertIn("ATTENTION_KV_U8 sm_80: a spill line in an unknown form: "
                      "'0 bytes stack frame, 0 bytes spilled out, 0 bytes spilled in'", errors)

    def test_the_low_bit_kernel_spills_within_its_limit_per_architecture(self):
        limits = check.SPILL_LIMITS["taabe307"]
        self.assertEqual(sorted(limits), list(check.SPILL_ARCHITECTURES))
        for sm, limit in limits.items():
            for stores, loads, fails in ((limit, limit, False), (limit + 4, 8, True),
                                         (8, limit + 4, True)):
                with self.subTest(sm=sm, stores=stores, loads=loads):
                    spilled, errors = self.judge(kernel(LOWBIT_7, stores, loads, sm),
                                                 "LINEAR_LOWBIT", sm, {LOWBIT_7})
                    name = "taabe307<7, 16, 64, 1, 32, 4, 128>"
                    self.assertEqual(spilled, [(name, stores, loads)])
                    self.assertEqual(errors, [f"LINEAR_LOWBIT sm_{sm}: {name} spills {stores} / "
                                              f"{loads} bytes stored / loaded, beyond its {limit}"]
                                     if fails else [])

    def test_every_architecture_ptxas_offers_is_checked_and_needs_limits(self):
        every = [75, 80, 86, 87, 88, 89, 90, 100, 103, 110, 120, 121]
        # This toolkit: the plain sm_ names, each with its limits.
        self.assertEqual(check.offered_architectures(HELP_13_0), (every, [], []))
        # A newer one: its new architecture is checked, and fails for want
        # of limits.
        newer = HELP_13_0.replace("'sm_75',", "'sm_130','sm_130a','sm_75',")
        self.assertEqual(check.offered_architectures(newer),
                         (every + [130], ["ptxas offers sm_130, for which this check sets no "
                                          "spill limits"], []))
        # An older one, with architectures the build's PTX cannot take and
        # without the newest: what it lacks is said, not checked.
        older = ("Allowed values for this option:  'compute_50','sm_50','sm_52','sm_75',"
                 "'sm_80','sm_86','sm_87','sm_89','sm_90','sm_90a'.")
        self.assertEqual(check.offered_architectures(older),
                         ([75, 80, 86, 87, 89, 90], [],
                          [f"sm_{sm}: not offered by this ptxas, not checked"
                           for sm in (88, 100, 103, 110, 120, 121)]))
        # A help text that names none (a ptxas that prints nothing): an
        # error, and the architectures known here are checked.
        self.assertEqual(check.offered_architectures(""),
                         (every, ["ptxas --help names no sm_ architecture: checked those "
                                  "listed here"], []))

    def test_the_module_is_compiled_for_each_architecture_ptxas_offers(self):
        # A stand-in ptxas that offers sm_75 and sm_120 (and sm_120a), logs
        # each architecture it compiles for and spills the low-bit kernel
        # past its limit on sm_120 only.
        with tempfile.TemporaryDirectory() as folder:
            log, ptxas = os.path.join(folder, "log"), os.path.join(folder, "ptxas")
            with open(ptxas, "w") as f:
                f.write("#!/bin/sh\n"
                        "if [ \"$1\" = --help ]; then\n"
                        "  echo \"Allowed values for this option: 'sm_75','sm_120','sm_120a'.\"\n"
                        "  exit 0\n"
                        "fi\n"
                        "arch=${1#-arch=sm_}\n"
                        f"echo $arch >> {log}\n"
                        "bytes=8; [ $arch = 120 ] && bytes=400\n"
                        f"printf '%s' \"ptxas info    : Compiling entry function '{LOWBIT_7}' "
                        "for 'sm_$arch'\nptxas info    : Function properties for "
                        f"{LOWBIT_7}\n    0 bytes stack frame, $bytes bytes spill stores, "
                        "$bytes bytes spill loads\nptxas info    : Used 40 registers\n\"\n")
            os.chmod(ptxas, os.stat(ptxas).st_mode | stat.S_IXUSR)
            ptx = b".version 9.0\n.target sm_75\n.entry " + LOWBIT_7.encode() + b"(\n"
            name = "taabe307<7, 16, 64, 1, 32, 4, 128>"
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                errors = check.check_spills(ptxas, [("LINEAR_LOWBIT", frozenset({name}), ptx,
                                                     "--fmad false")])
            with open(log) as f:
                self.assertEqual(sorted(f.read().split()), ["120", "75"])
        self.assertEqual(errors, 1)
        self.assertIn(f"SPILL CHECK: LINEAR_LOWBIT sm_120: {name} spills 400 / 400 bytes stored "
                      f"/ loaded, beyond its {check.SPILL_LIMITS['taabe307'][120]}",
                      out.getvalue())
        for sm in (80, 86, 87, 88, 89, 90, 100, 103, 110, 121):
            self.assertIn(f"sm_{sm}: not offered by this ptxas, not checked", out.getvalue())

    def test_a_spill_elsewhere_fails_under_its_own_module(self):
        report = kernel("taabe69", 8, 8)
        spilled, errors = self.judge(report, "ATTENTION_VALUES_CACHE_U8", 80, {"taabe69"})
        self.assertEqual(spilled, [("taabe69", 8, 8)])
        self.assertEqual(errors, ["ATTENTION_VALUES_CACHE_U8 sm_80: taabe69 spills (8 / 8 bytes "
                                  "stored / loaded) and must not"])
        # A device function that ptxas kept apart spills too.
        helper = ("ptxas info    : Function properties for _Z6helperf\n"
                  "    16 bytes stack frame, 4 bytes spill stores, 4 bytes spill loads\n")
        _, errors = self.judge(RING_REPORT + helper)
        self.assertEqual(errors, ["ATTENTION_KV_U8 sm_80: _Z6helperf spills (4 / 4 bytes stored "
                                  "/ loaded) and must not"])

    def test_the_kernels_to_account_for_are_the_ptx_entries(self):
        ptx = (b".version 9.0\n.target sm_75\n"
               b".func  (.param .b32 func_retval0) _Z6helperf(\n"
               b".visible .entry taabe163(\n"
               b".weak .entry _ZN3cub6detail11EmptyKernelIvEEvv()\n"
               b".entry " + LOWBIT_7.encode() + b"(\n")
        self.assertEqual(check.ptx_entries(ptx),
                         {"taabe163", "_ZN3cub6detail11EmptyKernelIvEEvv", LOWBIT_7})


if __name__ == "__main__":
    unittest.main()
