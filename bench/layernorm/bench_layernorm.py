"""quistel on the GPU: memory bandwidth of layernorm_bias_cuda and layernorm_bias_reload_cuda
against the device's peak and against torch.nn.functional.layer_norm on the same device, for M
from 1 to 8192 rows and N in 1024, 1152, 2048, 4096.

    python bench/layernorm/bench_layernorm.py [--build BUILD_DIR]

Bandwidth counts the least traffic a LayerNorm needs: x read once, out written once, weight and
bias read once (4*M*N + 4*N bytes). Peak is twice the memory clock times the bus width. Prints a
'skipped' line and exits 0 where no GPU is present."""
import argparse
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "support"))
from gpu_timing import time_us  # noqa: E402
WIDTHS = [1024, 1152, 2048, 4096]
ROWS = [1, 2, 4, 8, 16, 32, 33, 64, 128, 256, 512, 1024, 2048, 4096, 8192]
EPS = 1e-5


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build"), help="build folder (deliverables/)")
    args = parser.parse_args()
    sys.path.insert(0, str(pathlib.Path(args.build) / "deliverables"))
    import torch
    if not torch.cuda.is_available():
        print("layernorm benchmark: skipped (no CUDA GPU on this machine)")
        return 0
    import quistel

    props = torch.cuda.get_device_properties(0)
    peak = 2.0 * props.memory_clock_rate * 1e3 * props.memory_bus_width / 8.0  # bytes per second
    print(f"{props.name}, sm_{props.major}{props.minor}, peak {peak / 1e9:.1f} GB/s")
    print(f"{'N':>5} {'M':>5} | {'kernel us':>9} {'GB/s':>7} {'%peak':>6} | {'reload us':>9} "
          f"{'%peak':>6} | {'torch us':>9} {'%peak':>6} | {'vs torch':>8}")
    g = torch.Generator(device="cuda").manual_seed(0)
    for n in WIDTHS:
        w = torch.randn(n, device="cuda", generator=g).to(torch.bfloat16)
        b = torch.randn(n, device="cuda", generator=g).to(torch.bfloat16)
        for m in ROWS:
            x = torch.randn(m, n, device="cuda", generator=g).to(torch.bfloat16)
            out = torch.empty_like(x)
            ref = torch.nn.functional.layer_norm(x, (n,), w, b, EPS)
            quistel.layernorm_bias_cuda(out, x, w, b, EPS)
            torch.testing.assert_close(out.float(), ref.float(), rtol=2 ** -6, atol=2 ** -6)
            nbytes = 4.0 * m * n + 4.0 * n
            t_k = time_us(lambda: quistel.layernorm_bias_cuda(out, x, w, b, EPS))
            t_r = time_us(lambda: quistel.layernorm_bias_reload_cuda(out, x, w, b, EPS))
            t_t = time_us(lambda: torch.nn.functional.layer_norm(x, (n,), w, b, EPS))
            bw = lambda t: nbytes / (t * 1e-6)  # noqa: E731
            print(f"{n:>5} {m:>5} | {t_k:>9.2f} {bw(t_k) / 1e9:>7.1f} {100 * bw(t_k) / peak:>5.1f}% | "
                  f"{t_r:>9.2f} {100 * bw(t_r) / peak:>5.1f}% | {t_t:>9.2f} {100 * bw(t_t) / peak:>5.1f}% | "
                  f"{t_t / t_k:>7.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
