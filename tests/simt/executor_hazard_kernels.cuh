// Kernels with the faults that a GPU shows and a kind executor would hide: asynchronous copies used
// before they are waited for, and shared memory read from another thread before a barrier. Each
// takes a flag that mends its fault, so a test can show the fault fail and the mended kernel pass.
#pragma once

#include "simt/device.h"

namespace simt_test {

// Each thread copies its four floats of `in` into shared memory and reads them back into `out`
// (four floats a thread of the grid). Mended: it waits for its copies before the read.
__global__ void copy_then_read_kernel(const float* in, float* out, int wait_for_copies) {
  SIMT_SHARED_ALIGNED(float[256], s, 16);
  const unsigned first = 4 * threadIdx.x;
  const unsigned global = 4 * (blockIdx.x * blockDim.x + threadIdx.x);
  simt::cp_async_16(&s[first], in + global);
  simt::cp_async_commit();
  if (wait_for_copies) simt::cp_async_wait<0>();
  simt::store_vec16(out + global, simt::load_vec16(&s[first]));
}

// Two groups of copies, then a read of the second: waiting with one group still allowed in flight
// leaves it pending. Mended: it waits for both. `out` gets the first chunk, then the second.
__global__ void two_groups_kernel(const float* in, float* out, int wait_for_both) {
  SIMT_SHARED_ALIGNED(float[512], s, 16);
  const unsigned first = 4 * threadIdx.x;
  const unsigned second = 256 + first;
  simt::cp_async_16(&s[first], in + first);
  simt::cp_async_commit();
  simt::cp_async_16(&s[second], in + second);
  simt::cp_async_commit();
  if (wait_for_both) {
    simt::cp_async_wait<0>();
  } else {
    simt::cp_async_wait<1>();
  }
  simt::store_vec16(out + first, simt::load_vec16(&s[first]));
  simt::store_vec16(out + second, simt::load_vec16(&s[second]));
}

// Copies that were never committed belong to no group, so no wait completes them. Mended: commit.
__global__ void uncommitted_copy_kernel(const float* in, float* out, int commit) {
  SIMT_SHARED_ALIGNED(float[256], s, 16);
  const unsigned first = 4 * threadIdx.x;
  simt::cp_async_16(&s[first], in + first);
  if (commit) simt::cp_async_commit();
  simt::cp_async_wait_all();
  simt::store_vec16(out + first, simt::load_vec16(&s[first]));
}

// Each thread waits for its own copy and then reads the chunk copied by the thread below it (thread
// 0 its own): the other thread's copy is visible only after a barrier. Mended: the barrier.
__global__ void read_neighbours_copy_kernel(const float* in, float* out, int barrier) {
  SIMT_SHARED_ALIGNED(float[256], s, 16);
  const unsigned t = threadIdx.x;
  simt::cp_async_16(&s[4 * t], in + 4 * t);
  simt::cp_async_commit();
  simt::cp_async_wait<0>();
  if (barrier) __syncthreads();
  const unsigned from = t == 0 ? 0 : t - 1;
  simt::store_vec16(out + 4 * t, simt::load_vec16(&s[4 * from]));
}

// Each thread stores to shared memory and reads what the thread below it stored (thread 0 its
// own). Mended: a barrier between the store and the read.
__global__ void read_neighbours_store_kernel(int* out, int barrier) {
  SIMT_SHARED(int[1024], s);
  const unsigned t = threadIdx.x;
  s[t] = static_cast<int>(t) * 3 + 1;
  if (barrier) __syncthreads();
  out[t] = s[t == 0 ? 0 : t - 1];
}

// Lane 0 of each warp stores a value; after a warp barrier every lane reads the value of the next
// warp. A warp barrier orders nothing between warps, so another warp may not have stored yet.
// Mended: a block barrier.
__global__ void read_next_warps_store_kernel(int* out, int block_barrier) {
  SIMT_SHARED(int[32], s);
  const unsigned warp = threadIdx.x / 32, warps = blockDim.x / 32;
  if (threadIdx.x % 32 == 0) s[warp] = static_cast<int>(warp) + 100;
  if (block_barrier) {
    __syncthreads();
  } else {
    __syncwarp();
  }
  out[threadIdx.x] = s[(warp + 1) % warps];
}

// Every thread stores to one shared word between two barriers, block barriers or (one warp) warp
// barriers: a race however the barriers are placed, which a race detector misses if a thread
// resumed late from the first barrier takes what the others released at the second. Mended: only
// thread 0 stores.
__global__ void store_between_barriers_kernel(int* out, int warp_barriers, int one_thread_stores) {
  SIMT_SHARED(int, word);
  auto barrier = [warp_barriers] {
    if (warp_barriers) {
      __syncwarp();
    } else {
      __syncthreads();
    }
  };
  barrier();
  if (!one_thread_stores || threadIdx.x == 0) word = static_cast<int>(threadIdx.x);
  barrier();
  out[threadIdx.x] = word;
}

// Odd threads store to shared memory and return; even threads meet at a barrier, at which the
// returned threads count as arrived, and read what the thread above them stored.
__global__ void store_then_return_kernel(int* out) {
  SIMT_SHARED(int[256], s);
  const unsigned t = threadIdx.x;
  if (t % 2 == 1) {
    s[t] = static_cast<int>(t) * 5;
    return;
  }
  __syncthreads();
  out[t] = s[t + 1];
}

// Block b adds 1 to what block b - 1 left in out[b - 1] (block 0 stores 1): blocks of one launch
// are not ordered, so it may read before the other block wrote. Mended: each block its own word.
__global__ void read_other_blocks_store_kernel(int* out, int own_word) {
  if (threadIdx.x != 0) return;
  const unsigned b = blockIdx.x;
  out[b] = own_word || b == 0 ? 1 : out[b - 1] + 1;
}

// The order in which the threads of each block pass two points, the kernel's start and just after
// a barrier: tickets[2 * (block * n + t) + k] is thread t's place at point k. counters[2 * block]
// and counters[2 * block + 1] start at zero.
__global__ void ticket_kernel(unsigned* counters, unsigned* tickets) {
  const unsigned t = threadIdx.x;
  unsigned* mine = tickets + 2 * (blockIdx.x * blockDim.x + t);
  mine[0] = atomicAdd(&counters[2 * blockIdx.x], 1u);
  __syncthreads();
  mine[1] = atomicAdd(&counters[2 * blockIdx.x + 1], 1u);
}

}  // namespace simt_test
