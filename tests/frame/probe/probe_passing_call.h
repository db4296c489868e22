// A passing call of the probe library over local records: three rows of five columns, four
// indices, with one field at a time to be changed by a test. The records point into `storage`,
// which no check reads.
#pragma once

#include "kernel_library_frame/records.h"

#include <cstdint>
#include <cstring>

namespace probe {

struct PassingCall {
  alignas(32) unsigned char storage[4096] = {};
  int64_t x_shape[3] = {3, 5, 8}, x_strides[3] = {40, 8, 1};
  int64_t w_shape[2] = {3, 5}, w_strides[2] = {5, 1};
  int64_t idx_shape[1] = {4}, idx_strides[1] = {1};
  int64_t tab_shape[2] = {3, 2}, tab_strides[2] = {8, 1};
  int64_t bytes_shape[2] = {5, 16}, bytes_strides[2] = {16, 1};
  int64_t out_shape[2] = {3, 5};
  tarnvik::frame::TensorRecord x{storage, 2, 0, 3, 4, 16, 1, x_shape, x_strides, 0};
  tarnvik::frame::TensorRecord w{storage + 256, 2, 0, 2, 2, 32, 1, w_shape, w_strides, 0};
  tarnvik::frame::TensorRecord idx{storage + 512, 2, 0, 1, 0, 32, 1, idx_shape, idx_strides, 0};
  tarnvik::frame::TensorRecord tab{storage + 768, 2, 0, 2, 0, 64, 1, tab_shape, tab_strides, 0};
  tarnvik::frame::TensorRecord bytes{storage + 1024, 2, 0, 2, 1, 8, 1, bytes_shape, bytes_strides, 0};
  tarnvik::frame::TensorRecord out{storage + 2048, 2, 0, 2, 2, 32, 1, out_shape, nullptr, 0};  // compact
  tarnvik::frame::PackedArg args[9];

  PassingCall() {
    std::memset(args, 0, sizeof args);
    tensor(0, &x);
    tensor(1, &w);
    args[2].type_index = tarnvik::frame::kNone;
    args[3].type_index = tarnvik::frame::kFloat;
    args[3].v_float64 = 0.5;
    args[4].type_index = tarnvik::frame::kInt;
    args[4].v_int64 = -7;
    tensor(5, &idx);
    tensor(6, &tab);
    tensor(7, &bytes);
    tensor(8, &out);
  }
  void tensor(int k, tarnvik::frame::TensorRecord* t) {
    args[k].type_index = tarnvik::frame::kDLTensorPtr;
    args[k].v_ptr = t;
  }
};

}  // namespace probe
