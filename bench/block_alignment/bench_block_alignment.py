"""Time per call of the block-alignment libraries on a GPU, for 1 to 16384 tokens: the one-kernel
class (jossamir) against the two-kernel class (ivrenta), int32 ids, K = 8, E = 64, B = 48.
Reports that it skipped when no GPU is present."""
import pathlib
import sys

import torch

ROOT = pathlib.Path(__file__).resolve().parents[2]
DELIVERABLES = ROOT / "build" / "deliverables"
LIBRARIES = {"one kernel": "jossamir_i32_k8_e64_b48_noemap_sm87", "two kernels": "ivrenta_i32_k8_e64_b48_noemap_sm87"}
K, E, B = 8, 64, 48


def main():
    if not torch.cuda.is_available():
        print("bench_block_alignment: skipped, no CUDA GPU")
        return 0
    import tvm_ffi
    functions = {label: getattr(tvm_ffi.load_module(str(DELIVERABLES / f"{name}.so")), name)
                 for label, name in LIBRARIES.items()}
    print(f"{'tokens':>8} " + " ".join(f"{label + ' [us]':>18}" for label in functions))
    tokens = 1
    while tokens <= 16384:
        ids = torch.randint(0, E, (tokens, K), dtype=torch.int32, device="cuda")
        n1 = tokens * K + E * (B - 1)
        sorted_ids = torch.empty(n1, dtype=torch.int32, device="cuda")
        expert_ids = torch.empty(n1 // B, dtype=torch.int32, device="cuda")
        post_pad = torch.empty(1, dtype=torch.int32, device="cuda")
        expert_map = torch.arange(E, dtype=torch.int32, device="cuda")
        cumsum = torch.empty(E, dtype=torch.int32, device="cuda")
        row = []
        for label, fn in functions.items():
            args = [ids, sorted_ids, expert_ids, post_pad, expert_map] + ([cumsum] if label == "two kernels" else [])
            for _ in range(10):
                fn(*args)
            start, end = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
            reps = 200
            start.record()
            for _ in range(reps):
                fn(*args)
            end.record()
            torch.cuda.synchronize()
            row.append(start.elapsed_time(end) * 1000.0 / reps)
        print(f"{tokens:>8} " + " ".join(f"{t:>18.2f}" for t in row))
        tokens *= 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
