"""Timing of GPU work for the Python benchmarks: CUDA events around repeated calls."""


def time_us(fn, min_ms=20.0):
    """Mean time of one call in microseconds, over enough calls to fill min_ms."""
    import torch
    for _ in range(5):
        fn()
    start, stop = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
    calls = 10
    while True:
        start.record()
        for _ in range(calls):
            fn()
        stop.record()
        stop.synchronize()
        elapsed = start.elapsed_time(stop)
        if elapsed >= min_ms or calls >= 100000:
            return 1000.0 * elapsed / calls
        calls *= 4
