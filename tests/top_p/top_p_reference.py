"""Reference of the top-p rejection rounds, one row at a time, from the description of the procedure.

`sample_row(probs, top_p, uniforms, vocab)` follows the rounds in float32 with the sums formed in
the described order (each thread's four elements, shifted-add prefix sums over the 32 lanes of a
warp and over the warps, butterfly totals), so that it gives the drawn index bit for bit.

`sample_row_exact` runs the same rounds with the sums taken in float64 and reports the smallest
relative margin of any comparison it made (a running sum against the target, a mass against the
threshold, a bound against a probability); where that margin is below float32's rounding of the
sums, the order of summation could flip a draw, and a comparison with the float32 procedure says
nothing.
"""
import numpy as np

F32 = np.float32
ROUNDS = 16
THREADS = {1024: 128, 51200: 768}


def clamp_threshold(p):
    p = F32(p)
    if np.isnan(p):
        return F32(1.0)
    if p < F32(1e-6):
        return F32(1e-6)
    if p > F32(1.0):
        return F32(1.0)
    return p


def _inclusive_scan(values):
    """Shifted adds over axis -1 (32 lanes): at d = 1, 2, 4, 8, 16 lane i >= d adds lane i - d."""
    v = values.astype(F32, copy=True)
    for d in (1, 2, 4, 8, 16):
        shifted = v[..., :-d].copy()
        v[..., d:] = (v[..., d:] + shifted).astype(F32)
    return v


def _butterfly(values):
    """XOR butterfly over axis -1 (32 lanes), each step own + partner; every lane ends equal."""
    v = values.astype(F32, copy=True)
    lanes = np.arange(32)
    for m in (16, 8, 4, 2, 1):
        v = (v + v[..., lanes ^ m]).astype(F32)
    return v[..., 0]


def _chunks(x, threads):
    """The row as (chunk, thread, 4) with the elements' indices; a partial last chunk is padded
    with held = False."""
    vocab = x.shape[0]
    per_chunk = 4 * threads
    count = -(-vocab // per_chunk)
    padded = np.zeros(count * per_chunk, F32)
    padded[:vocab] = x
    held = np.zeros(count * per_chunk, bool)
    held[:vocab] = True
    index = np.arange(count * per_chunk)
    shape = (count, threads, 4)
    return padded.reshape(shape), held.reshape(shape), index.reshape(shape)


def _lane_sums(values, held):
    """Per thread ((g0 + g1) + g2) + g3 of the held values (zero elsewhere)."""
    g = np.where(held, values, F32(0)).astype(F32)
    return (((g[..., 0] + g[..., 1]).astype(F32) + g[..., 2]).astype(F32) + g[..., 3]).astype(F32)


def _sampling_pass(chunks, held, index, lower, target, threads):
    warps = threads // 32
    aggregate = F32(0)
    last = -1
    for values, hold, idx in zip(chunks, held, index):
        above = hold & (values > lower)
        s = _lane_sums(values, above)                           # (threads,)
        lanes = s.reshape(warps, 32)
        inclusive = _inclusive_scan(lanes)
        exclusive = (inclusive - lanes).astype(F32)
        warp_sum = inclusive[:, 31]
        # Highest index above the bound in this chunk.
        if above.any():
            last = int(idx[above].max())
        block = np.zeros(32, F32)
        block[:warps] = warp_sum
        block_inclusive = _inclusive_scan(block)[:warps]
        total = _butterfly(block)
        offsets = (aggregate + (block_inclusive - warp_sum).astype(F32)).astype(F32)
        crossing = np.nonzero((aggregate + block_inclusive).astype(F32) > target)[0]
        aggregate = F32(aggregate + total)
        if crossing.size == 0:
            continue
        w = int(crossing[0])
        for lane in range(32):
            t = w * 32 + lane
            running = F32(exclusive[w, lane] + offsets[w])
            for k in range(4):
                if above[t, k]:
                    running = F32(running + values[t, k])
                    if running > target:
                        return int(idx[t, k])
        # No candidate in the crossing warp: the next chunk follows.
    return max(0, last)


def _masses(chunks, held, p0, midpoint, threads):
    warps = threads // 32
    count = chunks.shape[0]
    per_thread = []
    for bound in (p0, midpoint):
        acc = np.zeros(threads, F32)
        for c in range(count):
            for k in range(4):
                take = held[c, :, k] & (chunks[c, :, k] > bound)
                acc = np.where(take, (acc + chunks[c, :, k]).astype(F32), acc).astype(F32)
        per_thread.append(acc)
    out = []
    for acc in per_thread:
        warp_values = _butterfly(acc.reshape(warps, 32))
        block = np.zeros(32, F32)
        block[:warps] = warp_values
        out.append(_butterfly(block))
    return out


def sample_row(x, top_p, uniforms, vocab, trace=None):
    """The index the rounds write for one row (float32, the described order of every sum).
    `trace`, a list, receives (round, drawn, accepted) per round that ran."""
    threads = THREADS[vocab]
    x = np.asarray(x, F32)
    assert x.shape == (vocab,)
    chunks, held, index = _chunks(x, threads)
    threshold = clamp_threshold(top_p)
    lower, upper, mass = F32(0), F32(1), F32(1)
    drawn = 0
    for r in range(ROUNDS):
        target = F32(mass * F32(uniforms[r]))
        drawn = _sampling_pass(chunks, held, index, lower, target, threads)
        p0 = x[drawn]
        midpoint = F32(F32(upper + p0) * F32(0.5))
        m0, m1 = _masses(chunks, held, p0, midpoint, threads)
        if m0 < threshold:
            if trace is not None:
                trace.append((r, drawn, True))
            return drawn
        if trace is not None:
            trace.append((r, drawn, False))
        if m1 < threshold:
            lower, upper, mass = p0, midpoint, m0
        else:
            lower, mass = midpoint, m1
        if upper <= lower:
            return drawn
    return drawn


def sample_row_exact(x, top_p, uniforms):
    """The same rounds in float64 with plain running sums. Returns (index, margin): the smallest
    relative distance of any deciding comparison."""
    x = np.asarray(x, np.float64)
    threshold = float(clamp_threshold(top_p))
    lower, upper, mass = 0.0, 1.0, 1.0
    scale = max(float(np.sum(np.abs(x[np.isfinite(x)]))), 1e-30)
    margin = np.inf

    def note(a, b):
        nonlocal margin
        margin = min(margin, abs(a - b) / scale)

    drawn = 0
    for r in range(ROUNDS):
        target = mass * float(np.float32(uniforms[r]))
        above = x > lower
        running = np.cumsum(np.where(above, x, 0.0))
        crossed = np.nonzero(above & (running > target))[0]
        if crossed.size:
            drawn = int(crossed[0])
            note(running[drawn], target)
            if drawn > 0:
                note(running[drawn - 1], target)
        else:
            idx = np.nonzero(above)[0]
            drawn = int(idx[-1]) if idx.size else 0
            if idx.size:
                note(running[-1], target)
        p0 = x[drawn]
        midpoint = (upper + p0) * 0.5
        m0 = float(np.sum(x[x > p0]))
        m1 = float(np.sum(x[x > midpoint]))
        note(m0, threshold)
        # Elements near the midpoint decide M1.
        near = x[np.isfinite(x)]
        if near.size:
            note(float(near[np.argmin(np.abs(near - midpoint))]), midpoint)
        if m0 < threshold:
            return drawn, margin
        note(m1, threshold)
        if m1 < threshold:
            lower, upper, mass = p0, midpoint, m0
        else:
            lower, mass = midpoint, m1
        if upper <= lower:
            return drawn, margin
    return drawn, margin
