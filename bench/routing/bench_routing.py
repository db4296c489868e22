"""mornatz_bfloat16_n64_k8_softmax_sm87 on the GPU: tokens per second of the routing library for 1
to 65536 tokens, against torch.topk followed by torch.softmax over the eight on the same device.

    python bench/routing/bench_routing.py [--build BUILD_DIR]

Both run on the default stream. Prints a 'skipped' line and exits 0 where no GPU is present."""
import argparse
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "support"))
from gpu_timing import time_us  # noqa: E402
NAME = "mornatz_bfloat16_n64_k8_softmax_sm87"
TOKENS = [1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build"), help="build folder (deliverables/)")
    args = parser.parse_args()
    import torch
    if not torch.cuda.is_available():
        print("routing benchmark: skipped (no CUDA GPU on this machine)")
        return 0
    import tvm_ffi

    library = pathlib.Path(args.build) / "deliverables" / f"{NAME}.so"
    route = getattr(tvm_ffi.load_module(str(library)), NAME)
    props = torch.cuda.get_device_properties(0)
    print(f"{props.name}, sm_{props.major}{props.minor}")
    print(f"{'tokens':>6} | {'library us':>10} {'Mtok/s':>9} | {'torch us':>9} {'Mtok/s':>9} | {'speed-up':>8}")
    g = torch.Generator(device="cuda").manual_seed(0)
    for n in TOKENS:
        x = torch.randn(n, 64, device="cuda", generator=g).to(torch.bfloat16)
        values = torch.empty(n, 8, device="cuda", dtype=torch.bfloat16)
        indices = torch.empty(n, 8, device="cuda", dtype=torch.int32)
        xt, vt, it = (tvm_ffi.from_dlpack(t) for t in (x, values, indices))

        def library_call():
            route(xt, vt, it)

        def torch_call():
            top = torch.topk(x, 8, dim=1)
            torch.softmax(top.values.float(), dim=1).to(torch.bfloat16)

        library_call()
        torch.cuda.synchronize()
        reference = torch.topk(x.float(), 8, dim=1).values
        assert torch.equal(torch.gather(x.float(), 1, indices.long()), reference), "wrong experts"
        t_lib, t_torch = time_us(library_call), time_us(torch_call)
        rate = lambda t: n / (t * 1e-6) / 1e6  # noqa: E731
        print(f"{n:>6} | {t_lib:>10.2f} {rate(t_lib):>9.2f} | {t_torch:>9.2f} {rate(t_torch):>9.2f} | "
              f"{t_torch / t_lib:>7.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
