#!/usr/bin/env python3
"""The CUDA spill check's reading of ptxas -v, without nvcc: a report that
gives every kernel's registers and spills passes; one that says nothing,
words its spill line otherwise, leaves a kernel out, or shows a spill where
none may be or beyond the low-bit kernel's limit fails, naming the module,
the architecture and the kernel."""
import importlib.util
import os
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
