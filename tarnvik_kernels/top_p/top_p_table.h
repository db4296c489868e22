// The top-p sampling libraries' parameters: every stride is fixed, so padded rows of `probs` and
// `uniforms` are rejected (a stride check is skipped where the extent is 1, as everywhere).
#pragma once

#include "kernel_library_frame/argument_table.h"

namespace tarnvik::top_p {

namespace f = tarnvik::frame;

template <int V>
inline constexpr f::Param kParams[] = {
    f::tensor("sampled_ids", f::DataType::int64, {f::n(0)}, 8, {f::stride(1)}),
    f::tensor("probs", f::DataType::float32, {f::n(0), V}, 4, {f::stride(V), f::stride(1)}),
    f::tensor("top_p", f::DataType::float32, {f::n(0)}, 4, {f::stride(1)}),
    f::tensor("uniforms", f::DataType::float32, {f::n(0), 16}, 4, {f::stride(16), f::stride(1)}),
};

template <int V>
inline constexpr f::ArgumentTable kTable = f::argument_table<kParams<V>>();

}  // namespace tarnvik::top_p
