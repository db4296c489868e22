// Python access to the recording fake and to the runner state of a test build of a module.
// Included after the module's operation header, in the same translation unit, so that it sees
// that module's own runner globals.
#pragma once

#include <torch/extension.h>

#include "fake_lt.h"

namespace tarnvik {
namespace {

pybind11::dict layout_dict(const fake_lt::Layout& l) {
  pybind11::dict d;
  d["type"] = l.type;
  d["rows"] = l.rows;
  d["cols"] = l.cols;
  d["ld"] = l.ld;
  d["order"] = l.order;
  return d;
}

template <class Key>
constexpr bool key_has_epilogue_field = requires(Key key) { key.epilogue; };

void define_fake_hooks(pybind11::module_& m) {
  using fake_lt::Fake;
  m.def("fake_reset", [] {
    // Plans first: their destruction goes through the fake, which must still know them.
    plan_cache.clear();
    LtState& st = lt_state();
    st.handle = nullptr;
    st.workspace = nullptr;
    st.device = -1;
    Fake::get().reset();
  });
  m.def("fake_log", [] { return Fake::get().log(); });
  m.def("fake_clear_log", [] { Fake::get().clear_log(); });
  m.def("fake_compute", [](bool on) { Fake::get().compute = on; });
  m.def("fake_fail", [](const std::string& fn, int status, int nth) {
    fake_lt::Fn f;
    TORCH_CHECK(fake_lt::fn_from_name(fn, &f), "no such function in the fake: ", fn);
    Fake::get().fail(f, status, nth);
  });
  m.def("fake_heuristic_returned", [](int n) { Fake::get().heuristic_returned = n; });
  m.def("fake_live_objects", [] { return Fake::get().live_objects(); });
  m.def("fake_misuse", [] { return Fake::get().misuse(); });
  m.def("fake_device", [] { return Fake::get().current_device(); });
  m.def("fake_matmuls", [] {
    pybind11::list out;
    for (const fake_lt::MatmulRecord& r : Fake::get().matmuls()) {
      pybind11::dict d;
      d["A"] = reinterpret_cast<std::uintptr_t>(r.A);
      d["B"] = reinterpret_cast<std::uintptr_t>(r.B);
      d["C"] = reinterpret_cast<std::uintptr_t>(r.C);
      d["D"] = reinterpret_cast<std::uintptr_t>(r.D);
      d["bias"] = reinterpret_cast<std::uintptr_t>(r.bias);
      d["alpha"] = r.alpha;
      d["beta"] = r.beta;
      d["epilogue"] = r.epilogue;
      d["m"] = r.d.rows;
      d["n"] = r.d.cols;
      d["k"] = r.a.cols;
      d["a"] = layout_dict(r.a);
      d["b"] = layout_dict(r.b);
      d["c"] = layout_dict(r.c);
      d["d"] = layout_dict(r.d);
      d["desc"] = r.desc;
      d["workspace_bytes"] = r.workspace_bytes;
      d["stream"] = reinterpret_cast<std::uintptr_t>(r.stream);
      out.append(d);
    }
    return out;
  });
  m.def("plan_count", [] {
    std::lock_guard<std::mutex> lock(plan_mu);
    return plan_cache.size();
  });
  m.def("key_has_epilogue", [] { return key_has_epilogue_field<MatmulKey>; });
  m.def("lt_device", [] { return lt_state().device; });
}

}  // namespace
}  // namespace tarnvik
