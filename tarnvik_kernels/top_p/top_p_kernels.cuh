// Top-p sampling by rejection rounds, one block per row: inverse-transform sampling over the
// probabilities above a lower bound L, accepted when the mass strictly above the drawn probability
// is below the row's threshold, otherwise L (and the upper bound U) move by a two-pivot bisection
// and the next uniform is used. Built for sm_87 into the libraries' fat binaries and for the host
// executor into their host images and tests.
//
// With TOP_P_VOCAB set (the library builds) only that vocabulary's kernel is defined.
#pragma once

#include "simt/device.h"
#include "top_p_params.h"

#include <cstddef>
#include <cstdint>

// Loop unrolling hints for nvcc; the host compiler has no such pragma.
#if defined(__CUDACC__)
#define TOP_P_PRAGMA(x) _Pragma(#x)
#define TOP_P_UNROLL(n) TOP_P_PRAGMA(unroll n)
#define TOP_P_UNROLL_ALL TOP_P_PRAGMA(unroll)
#else
#define TOP_P_UNROLL(n)
#define TOP_P_UNROLL_ALL
#endif

namespace tarnvik::top_p {

inline constexpr unsigned kFullMask = 0xffffffffu;

// The block scalars, after the three per-warp arrays; the bounds, the mass above L and the
// threshold form one 16-byte group.
struct BlockScalars {
  std::int32_t drawn;
  std::int32_t found;
  std::int32_t last;      // highest index above L seen so far in this round's sampling pass
  std::int32_t crossing;  // warp whose prefix crosses the target in the current chunk, or -1
  std::int32_t active;
  std::int32_t unused[3];
  float lower;
  float upper;
  float mass;
  float threshold;
};
static_assert(sizeof(BlockScalars) == 48 && offsetof(BlockScalars, lower) == 32);

struct BlockState {
  float* warp_a;             // per warp: sum (sampling pass) or mass above p0 (pivot pass)
  float* warp_b;             // per warp: offset (sampling pass) or mass above the midpoint
  std::int32_t* warp_last;   // per warp: last index above L
  BlockScalars* scalars;
};

template <int W>
__device__ __forceinline__ BlockState block_state() {
  unsigned char* base = simt::dynamic_shared<unsigned char>();
  BlockState s;
  s.warp_a = reinterpret_cast<float*>(base);
  s.warp_b = s.warp_a + W;
  s.warp_last = reinterpret_cast<std::int32_t*>(s.warp_b + W);
  s.scalars = reinterpret_cast<BlockScalars*>(base + 12 * W);
  return s;
}

// A thread's 4 consecutive elements of one chunk.
struct Quad {
  float v[4];
};

// 16-byte loads where the row allows them. Every row starts a multiple of 16 bytes after the first
// (4V bytes per row), so one test of the base address decides for all rows; the entry accepts any
// 4-byte aligned `probs`, which these loads must not fault on.
__device__ __forceinline__ Quad load_quad(const float* p, bool vector) {
  Quad q;
  if (vector) {
    const uint4 raw = simt::load_vec16(p);
    q.v[0] = __uint_as_float(raw.x);
    q.v[1] = __uint_as_float(raw.y);
    q.v[2] = __uint_as_float(raw.z);
    q.v[3] = __uint_as_float(raw.w);
  } else {
    for (int k = 0; k < 4; ++k) q.v[k] = p[k];
  }
  return q;
}

__device__ __forceinline__ Quad load_quad_scalar(const float* p) {
  Quad q;
  for (int k = 0; k < 4; ++k) q.v[k] = p[k];
  return q;
}

__device__ __forceinline__ Quad zero_quad() {
  Quad q;
  for (int k = 0; k < 4; ++k) q.v[k] = 0.0f;
  return q;
}

__device__ __forceinline__ int highest_lane(unsigned bits) { return 31 - __clz(static_cast<int>(bits)); }
__device__ __forceinline__ int lowest_lane(unsigned bits) { return __ffs(static_cast<int>(bits)) - 1; }

// Inclusive prefix sum over the lanes by shifted adds.
__device__ __forceinline__ float warp_inclusive_sum(float value, int lane) {
  for (int d = 1; d < 32; d <<= 1) {
    const float below = __shfl_up_sync(kFullMask, value, static_cast<unsigned>(d));
    if (lane >= d) value = value + below;
  }
  return value;
}

__device__ __forceinline__ float warp_butterfly_sum(float value) {
  for (int m = 16; m >= 1; m >>= 1) value = value + __shfl_xor_sync(kFullMask, value, m);
  return value;
}

// One chunk of the sampling pass: `q` holds the thread's elements first..first+3 (`held` is false
// for a thread with nothing in a partial chunk). Warp 0 carries `aggregate`, the mass of the
// earlier chunks. Returns whether the draw fell in this chunk.
template <int W>
__device__ __forceinline__ bool sample_chunk(const Quad& q, bool held, int first, float lower,
                                             float target, float& aggregate, const BlockState& s,
                                             int lane, int warp) {
  float g[4];
  int thread_last = -1;
  for (int k = 0; k < 4; ++k) {
    const bool above = held && q.v[k] > lower;
    g[k] = above ? q.v[k] : 0.0f;
    if (above) thread_last = first + k;
  }
  const float sum = ((g[0] + g[1]) + g[2]) + g[3];
  const float inclusive = warp_inclusive_sum(sum, lane);
  const float exclusive = inclusive - sum;
  const float warp_sum = __shfl_sync(kFullMask, inclusive, 31);
  const unsigned with_last = __ballot_sync(kFullMask, thread_last >= 0);
  const int warp_last = with_last ? __shfl_sync(kFullMask, thread_last, highest_lane(with_last)) : -1;
  if (lane == 0) {
    s.warp_a[warp] = warp_sum;
    s.warp_last[warp] = warp_last;
  }
  __syncthreads();

  if (warp == 0) {
    const float mine = lane < W ? s.warp_a[lane] : 0.0f;
    const float warp_inclusive = warp_inclusive_sum(mine, lane);
    const float total = warp_butterfly_sum(mine);
    if (lane < W) s.warp_b[lane] = aggregate + (warp_inclusive - mine);
    const unsigned crossing = __ballot_sync(kFullMask, lane < W && aggregate + warp_inclusive > target);
    const int last_of_warp = lane < W ? s.warp_last[lane] : -1;
    const unsigned warps_with_last = __ballot_sync(kFullMask, last_of_warp >= 0);
    const int chunk_last =
        warps_with_last ? __shfl_sync(kFullMask, last_of_warp, highest_lane(warps_with_last)) : -1;
    if (lane == 0) {
      s.scalars->crossing = crossing ? lowest_lane(crossing) : -1;
      if (warps_with_last) s.scalars->last = chunk_last;
    }
    aggregate = aggregate + total;
  }
  __syncthreads();

  if (warp == s.scalars->crossing) {
    float running = exclusive + s.warp_b[warp];
    int candidate = -1;
    for (int k = 0; k < 4; ++k) {
      if (held && q.v[k] > lower) {
        running = running + q.v[k];
        if (candidate < 0 && running > target) candidate = first + k;
      }
    }
    // Sums formed in another order than the prefix may leave the crossing warp without one; the
    // next chunk then follows.
    const unsigned with_candidate = __ballot_sync(kFullMask, candidate >= 0);
    if (with_candidate) {
      const int drawn = __shfl_sync(kFullMask, candidate, lowest_lane(with_candidate));
      if (lane == 0) {
        s.scalars->drawn = drawn;
        s.scalars->found = 1;
      }
    }
  }
  __syncthreads();
  return s.scalars->found != 0;
}

__device__ __forceinline__ void add_masses(const Quad& q, bool held, float p0, float midpoint,
                                           float& above_p0, float& above_midpoint) {
  for (int k = 0; k < 4; ++k) {
    if (!held) continue;
    if (q.v[k] > p0) above_p0 = above_p0 + q.v[k];
    if (q.v[k] > midpoint) above_midpoint = above_midpoint + q.v[k];
  }
}

// Thread 0 clamps the threshold: NaN and anything above 1 become 1, anything below 1e-6 becomes
// 1e-6.
__device__ __forceinline__ float clamp_threshold(float p) {
  if (p != p) return 1.0f;
  if (p < 1e-6f) return 1e-6f;
  if (p > 1.0f) return 1.0f;
  return p;
}

template <int V>
__device__ __forceinline__ void top_p_sampling_rejection(const RowsArg& sampled_ids_arg,
                                                         const RowsArg& probs_arg,
                                                         const RowsArg& top_p_arg,
                                                         const RowsArg& uniforms_arg) {
  using S = Shape<V>;
  constexpr int W = S::warps;
  const BlockState s = block_state<W>();
  BlockScalars& scalars = *s.scalars;
  const int tid = static_cast<int>(threadIdx.x);
  const int lane = tid & 31;
  const int warp = tid >> 5;
  const int row = static_cast<int>(blockIdx.x);
  const float* x = static_cast<const float*>(probs_arg.data) + static_cast<std::size_t>(row) * V;
  const float* uniforms = static_cast<const float*>(uniforms_arg.data) + static_cast<std::size_t>(row) * kRounds;
  const bool vector = (reinterpret_cast<std::uintptr_t>(probs_arg.data) & 15u) == 0;
  const int mine = 4 * tid;  // the thread's first element in every chunk

  if (tid == 0) {
    scalars.threshold = clamp_threshold(static_cast<const float*>(top_p_arg.data)[row]);
    scalars.lower = 0.0f;
    scalars.upper = 1.0f;
    scalars.mass = 1.0f;
    scalars.active = 1;
    scalars.drawn = 0;
  }
  __syncthreads();

  for (int r = 0; r < kRounds; ++r) {
    if (scalars.active) {
      if (tid == 0) {
        scalars.drawn = -1;
        scalars.found = 0;
        scalars.last = -1;
      }
      __syncthreads();
      const float lower = scalars.lower;
      const float upper = scalars.upper;
      const float mass = scalars.mass;
      const float threshold = scalars.threshold;
      const float target = mass * uniforms[r];
      float aggregate = 0.0f;

      // Sampling pass, chunk by chunk until the draw is found; then the midpoint masses over the
      // whole row. The small build keeps the row in registers; the large one streams it, 16-byte
      // loads two chunks ahead, keeping chunk 0 for the pivot pass.
      float above_p0 = 0.0f, above_midpoint = 0.0f;
      float p0 = 0.0f, midpoint = 0.0f;
      if constexpr (S::chunks == 2 && S::tail == 0) {
        const Quad q0 = load_quad(x + mine, vector);
        const Quad q1 = load_quad(x + S::chunk + mine, vector);
        if (!sample_chunk<W>(q0, true, mine, lower, target, aggregate, s, lane, warp)) {
          sample_chunk<W>(q1, true, S::chunk + mine, lower, target, aggregate, s, lane, warp);
        }
        if (tid == 0 && !scalars.found) scalars.drawn = scalars.last > 0 ? scalars.last : 0;
        __syncthreads();
        p0 = x[scalars.drawn];
        midpoint = (upper + p0) * 0.5f;
        add_masses(q0, true, p0, midpoint, above_p0, above_midpoint);
        add_masses(q1, true, p0, midpoint, above_p0, above_midpoint);
      } else {
        static_assert(S::tail > 0 && S::tail % 4 == 0, "the large build ends in a partial chunk");
        constexpr int tail_threads = S::tail / 4;
        constexpr int F = S::full_chunks;
        const bool holds_tail = tid < tail_threads;
        const Quad q0 = load_quad(x + mine, vector);
        Quad current = q0;
        Quad next = load_quad(x + S::chunk + mine, vector);
TOP_P_UNROLL(1)
        for (int c = 0; c < S::chunks; ++c) {
          Quad ahead = zero_quad();
          if (c + 2 < F) ahead = load_quad(x + (c + 2) * S::chunk + mine, vector);
          const bool held = c < F || holds_tail;
          if (sample_chunk<W>(current, held, c * S::chunk + mine, lower, target, aggregate, s, lane,
                              warp)) {
            break;
          }
          current = next;
          next = ahead;
          if (c + 1 == F && holds_tail) current = load_quad_scalar(x + F * S::chunk + mine);
        }
        if (tid == 0 && !scalars.found) scalars.drawn = scalars.last > 0 ? scalars.last : 0;
        __syncthreads();
        p0 = x[scalars.drawn];
        midpoint = (upper + p0) * 0.5f;
        add_masses(q0, true, p0, midpoint, above_p0, above_midpoint);
        // Chunks 1 to 16 again, four per step, the first chunk of the next step loaded during the
        // current one.
        static_assert((S::chunks - 1) % 4 == 0 && F % 4 == 0, "steps of four chunks, the tail last");
        auto load_chunk = [&](int chunk) {
          if (chunk < F) return load_quad(x + chunk * S::chunk + mine, vector);
          if (holds_tail) return load_quad_scalar(x + F * S::chunk + mine);
          return zero_quad();
        };
        Quad step_first = load_chunk(1);
TOP_P_UNROLL(1)
        for (int c = 1; c < S::chunks; c += 4) {
          Quad q[4];
          q[0] = step_first;
TOP_P_UNROLL_ALL
          for (int j = 1; j < 4; ++j) q[j] = load_chunk(c + j);
          if (c + 4 < S::chunks) step_first = load_chunk(c + 4);
TOP_P_UNROLL_ALL
          for (int j = 0; j < 4; ++j) {
            add_masses(q[j], c + j < F || holds_tail, p0, midpoint, above_p0, above_midpoint);
          }
        }
      }

      above_p0 = warp_butterfly_sum(above_p0);
      above_midpoint = warp_butterfly_sum(above_midpoint);
      if (lane == 0) {
        s.warp_a[warp] = above_p0;
        s.warp_b[warp] = above_midpoint;
      }
      __syncthreads();
      if (warp == 0) {
        const float m0 = warp_butterfly_sum(lane < W ? s.warp_a[lane] : 0.0f);
        const float m1 = warp_butterfly_sum(lane < W ? s.warp_b[lane] : 0.0f);
        if (tid == 0) {
          if (m0 < threshold) {
            scalars.active = 0;  // accepted
          } else {
            float new_lower = midpoint, new_upper = upper, new_mass = m1;
            if (m1 < threshold) {
              new_lower = p0;
              new_upper = midpoint;
              new_mass = m0;
            }
            scalars.lower = new_lower;
            scalars.upper = new_upper;
            scalars.mass = new_mass;
            // An empty interval ends the rounds; a NaN bound does not.
            if (new_upper <= new_lower) scalars.active = 0;
          }
        }
      }
    }
    __syncthreads();
  }
  if (tid == 0) {
    static_cast<std::int64_t*>(sampled_ids_arg.data)[row] = static_cast<std::int64_t>(scalars.drawn);
  }
}

}  // namespace tarnvik::top_p

#if !defined(TOP_P_VOCAB) || TOP_P_VOCAB == 1024
extern "C" __global__ void __launch_bounds__(128, 1)
    TOP_P_KERNEL_V1024(tarnvik::top_p::RowsArg sampled_ids, tarnvik::top_p::RowsArg probs,
                       tarnvik::top_p::RowsArg top_p, tarnvik::top_p::RowsArg uniforms) {
  tarnvik::top_p::top_p_sampling_rejection<1024>(sampled_ids, probs, top_p, uniforms);
}
#endif

#if !defined(TOP_P_VOCAB) || TOP_P_VOCAB == 51200
extern "C" __global__ void __launch_bounds__(768, 1)
    TOP_P_KERNEL_V51200(tarnvik::top_p::RowsArg sampled_ids, tarnvik::top_p::RowsArg probs,
                        tarnvik::top_p::RowsArg top_p, tarnvik::top_p::RowsArg uniforms) {
  tarnvik::top_p::top_p_sampling_rejection<51200>(sampled_ids, probs, top_p, uniforms);
}
#endif
